// One EVTX record in binary XML: a template instance whose template holds the event's element
// structure and whose substitution values hold its texts. The writer frames the records into
// chunks (evtx_writer.cpp); this is what goes inside one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "evtx_values.h"
#include "evtx_writer.h"

namespace evtx_writer {

// Encodes one record at the chunk's free offset. Names and templates new to the chunk are
// defined in place; they become the chunk's own only when the record is committed, since a
// record that does not fit is encoded again at the start of the next chunk.
class Writer::RecordEncoder {
 public:
  RecordEncoder(const Chunk& chunk, bool windows_types)
      : chunk_(chunk), tables_(chunk.tables), windows_types_(windows_types) {}

  // Encodes `event` as record `number`, written at `written` (a FILETIME). Throws WriterError
  // when a name or text is not UTF-8 or too long.
  void encode(const Element& event, std::uint64_t number, std::uint64_t written);

  const std::vector<std::uint8_t>& bytes() const { return out_; }

  // Makes the record's names, templates and tables the chunk's.
  void commit(Chunk& chunk);

 private:
  using Offsets = std::unordered_map<std::string, std::uint32_t>;

  static std::optional<std::uint32_t> find(const Offsets& a, const Offsets& b,
                                           const std::string& key);

  // The chunk offset of the next byte.
  std::uint32_t position() const;
  void put8(std::uint8_t v);
  void put16(std::uint16_t v);
  void put32(std::uint32_t v);
  void put64(std::uint64_t v);
  void put_fragment_header();
  // The offset of a name's string in the chunk; the string itself follows at once when the
  // chunk does not hold it yet.
  void put_name(const std::string& name);
  // The next substitution, as Describer planned it.
  void put_substitution(const std::vector<Value>& values, std::uint16_t& next_value);
  // A text of the template itself.
  void put_text_value(std::string_view text);
  // The element's part of the template: its name, its attributes and its content, in the
  // order in which Describer made the values.
  void put_element(const Element& e, const std::vector<Value>& values, std::uint16_t& next_value);

  const Chunk& chunk_;
  Tables tables_;
  bool windows_types_;
  Offsets new_names_;
  Offsets new_templates_;
  std::vector<std::uint8_t> out_;
};

}  // namespace evtx_writer
