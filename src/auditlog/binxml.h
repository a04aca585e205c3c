// The decoder of EVTX binary XML. The event of one record is turned into the same handler
// calls that expat makes for the XML of that event: element start with its attributes,
// text, end.
//
// A record's binary XML is a template instance: a template and the values that fill its
// substitutions. The template is the element structure. It is defined once in the chunk and
// referred to by offset afterwards. Names are strings of the chunk, defined inline once and
// referred to later.
// Typed values are rendered as Windows renders them in an event's XML.
//
// Every offset is checked against the chunk. Nesting and template depth are bounded, and so is
// the work and the output of all the records of one chunk together (element and attribute
// names included): a hostile chunk costs at most a fixed multiple of what an ordinary one does.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auditlog/xml.h"

namespace binxml {

// The binary XML of a record is broken: what() says what, and the chunk offset.
class Damaged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The records of a chunk expand beyond what a chunk may: this record and the chunk's later
// ones are not decoded.
class OverBudget : public Damaged {
 public:
  using Damaged::Damaged;
};

inline constexpr std::size_t MAX_DEPTH = 64;          // nested elements
inline constexpr std::size_t MAX_TEMPLATE_DEPTH = 8;  // template instances inside values
// What the records of one 64 KiB chunk may cost together. Steps are tokens, elements,
// attributes, template instances and array items; output is the bytes of names and text made,
// those of elements left out included. The largest events that ONTAP writes stay far below
// (binxml_test checks it); beyond, the chunk is damage.
inline constexpr std::size_t CHUNK_BYTES = 65536;
inline constexpr std::size_t MAX_CHUNK_STEPS = 16 * CHUNK_BYTES;
inline constexpr std::size_t MAX_CHUNK_OUTPUT = 128 * CHUNK_BYTES;

// What a decode found besides the event itself.
struct Findings {
  std::size_t replaced_surrogates = 0;  // unpaired UTF-16 surrogates, each now U+FFFD
};

// The work of all decodes so far, for a budget to be checked from outside.
struct Work {
  std::uint64_t steps = 0;
  std::uint64_t output = 0;  // bytes
};

// The chunk that records are decoded from. `serial` tells chunks apart: the names that the
// decoder keeps from one record to the next belong to one serial.
struct Chunk {
  std::span<const std::uint8_t> bytes;
  std::uint64_t serial = 0;
};

class Decoder {
 public:
  // Element names whose namespace URI is one of `aliases` ("" for no namespace) are reported
  // in the namespace `canonical` instead.
  Decoder() = default;
  Decoder(std::vector<std::string> aliases, std::string canonical);

  // Decodes the binary XML at bytes [begin, end) of `chunk` (a record's event) and only then
  // reports it to `handler`, so a broken record reports nothing. Throws Damaged, OverBudget
  // once the chunk's budget is spent (at once for its later records), and what the handler
  // throws.
  Findings decode(const Chunk& chunk, std::uint32_t begin, std::uint32_t end,
                  xml::Handler& handler);

  // The driver to attach a handler to before decode: it honours set_text_enabled.
  xml::Driver& driver() { return driver_; }

  const Work& work() const { return work_; }

 private:
  class Cursor;
  struct Substitution {
    std::uint32_t at;  // chunk offset of the value
    std::uint16_t size;
    std::uint8_t type;
  };
  using Substitutions = std::vector<Substitution>;
  struct Op {
    enum class Kind : std::uint8_t { start, text, end };
    Kind kind;
    std::uint32_t begin;       // start: the qualified name in arena_; text: the text
    std::uint32_t size;        // start: attribute count; text: bytes
    std::uint32_t attributes;  // start: the first (name, value) pair in attributes_
  };
  struct RawAttribute {
    std::uint32_t name;   // index into names_
    std::uint32_t value;  // in arena_, NUL-terminated
    std::uint32_t size;
  };
  struct Namespace {  // both in arena_
    std::uint32_t prefix, prefix_size;
    std::uint32_t uri, uri_size;
  };
  class TextGate final : public xml::Driver {
   public:
    void set_text_enabled(bool enabled) override { enabled_ = enabled; }
    std::uint64_t current_end() const override { return 0; }
    bool enabled_ = true;
  };

  void fragment(Cursor& c, const Substitutions* subs, std::size_t depth);
  void template_instance(Cursor& c, std::size_t depth);
  void element(Cursor& c, const Substitutions* subs, std::size_t depth, int item);
  // An element's attributes, into raw_ (`items`: the items of an array value met).
  void attribute_list(Cursor& c, const Substitutions* subs, std::size_t depth, int item,
                      std::size_t& items);
  // The start of the element `name`, with the attributes of raw_ from `raw_mark` on: its
  // namespace declarations open a scope, the other attributes go with it.
  void open_element(std::uint32_t name, std::size_t raw_mark, const Cursor& c);
  // A name as the parser reports it: its namespace, the separator and its local part.
  std::string_view qualify(const std::string& raw, bool is_element);
  // An element's content up to its end; false when a NULL optional value leaves it out.
  bool content(Cursor& c, const Substitutions* subs, std::size_t depth, int item,
               std::size_t& items);
  bool value_piece(Cursor& c, const Substitutions* subs, std::size_t depth, int item,
                   bool in_attribute, std::size_t& items);
  void render_array(const Substitution& s, int item, bool in_attribute, std::size_t& items,
                    const Cursor& c);
  void render_one(std::uint8_t type, const std::uint8_t* p, std::size_t size, const Cursor& c);
  void put_filetime(std::uint64_t ticks);
  void put_sid(const std::uint8_t* p);
  void utf16(const std::uint8_t* p, std::size_t units);
  void put_code_point(char32_t cp);
  void add_text(std::uint32_t begin);
  std::uint32_t name_at(std::uint32_t offset, Cursor& c);
  std::string_view uri_of(std::string_view prefix) const;
  // One step, or `bytes` of output made; both throw OverBudget past the chunk's budget.
  void step(const Cursor& c);
  void made(std::size_t bytes, const Cursor& c);
  [[noreturn]] void over_budget(const Cursor& c) const;
  void put(std::string_view s);
  template <typename... Args>
  void put_format(fmt::format_string<Args...> format, Args&&... args);
  void emit(xml::Handler& handler);

  std::vector<std::string> aliases_;
  std::string canonical_;

  Chunk chunk_;
  std::uint64_t names_serial_ = UINT64_MAX;
  std::unordered_map<std::uint32_t, std::uint32_t> name_index_;  // chunk offset -> names_
  std::vector<std::string> names_;
  // The items of the arrays met in the chunk, by the value (offset, type, size): found once, not
  // once per item rendered. Each is [begin, end) in the value.
  using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  std::unordered_map<std::uint64_t, Ranges> arrays_;
  std::size_t chunk_steps_ = 0;
  std::size_t chunk_output_ = 0;
  Work work_;

  std::string arena_;
  std::vector<Op> ops_;
  std::vector<std::uint32_t> attributes_;  // name, value, name, value, ... in arena_
  std::vector<RawAttribute> raw_;          // a stack: the attributes of elements being read
  std::vector<Namespace> namespaces_;      // a stack of declarations in scope
  std::vector<const char*> pointers_;
  std::string scratch_;
  // One per template depth, made once: a deeper instance must not move a shallower one's.
  std::vector<Substitutions> substitutions_ = std::vector<Substitutions>(MAX_TEMPLATE_DEPTH);
  std::size_t template_depth_ = 0;
  Findings findings_;
  TextGate driver_;
};

}  // namespace binxml
