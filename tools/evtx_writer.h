// A writer of EVTX files (the Windows XML event log format) for tests and benchmarks.
//
// The file is a 4 KiB file header and 64 KiB chunks. Each chunk has a 512-byte header (record
// numbers, offsets, CRC32 of the header and of the records, the tables of its names and
// templates) and event records in binary XML: every record is an instance of a template that
// holds the element structure, with each attribute value and each text as a substitution
// value, the way Windows writes its logs; the values of namespace declarations and of the
// Name attributes of Data elements are the template's own text. A chunk holds one template
// per distinct shape of event; a template and the element and attribute names are defined in
// the first record of a chunk that uses them and referred to by offset in later ones. Record
// numbers ascend by one from the first.
//
// With Options::windows_types the values are typed as Windows types them (see there), and
// every value that is present is an optional substitution; without it every value is a string
// in a normal substitution, which libevtx 20181227 renders exactly (it pads typed hex values
// with zeros). An attribute or element marked `null` is an optional substitution whose value
// is NULL: Windows leaves it out when it renders the event.
//
// Damage can be made on purpose: bytes flipped in a chunk, records that the headers do not
// count yet, a record cut in half, a last chunk that ends where its data end: what a reader
// meets in a damaged file or in one caught while it is being written.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace evtx_writer {

inline constexpr std::size_t FILE_HEADER_SIZE = 4096;
inline constexpr std::size_t CHUNK_SIZE = 65536;
inline constexpr std::size_t CHUNK_HEADER_SIZE = 512;

// The file cannot be written as asked (an event too large for a chunk, a file to append to
// that this writer did not write, damage that does not fit the file).
class WriterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Attribute {
  std::string name;   // written as is, with its prefix if it has one ("xmlns", "xmlns:p1")
  std::string value;  // UTF-8
  // When set, the value is written as a FILETIME (100 ns since 1601-01-01 UTC), the way
  // Windows stores SystemTime, instead of as text; `value` is then ignored.
  std::optional<std::uint64_t> filetime;
  // The value is a NULL optional substitution: the attribute is not there when rendered.
  bool null = false;
};

// An element in the ElementTree manner: `text` is the text before the first child, each
// child's `tail` the text after it. Names and texts are UTF-8.
struct Element {
  std::string name;
  std::vector<Attribute> attributes;
  std::string text;
  std::vector<Element> children;
  std::string tail;
  // The content is a NULL optional substitution (text and children are not written): the
  // element is not there when rendered. Its tail is written.
  bool null = false;
};

struct Options {
  std::size_t chunk_records = 0;   // the most records in one chunk; 0: as many as fit
  std::uint64_t first_record = 1;  // the number of a new file's first record
  // Values as Windows types them, each only when rendering it back as Windows does gives its
  // text again: in Event/System, EventID and Task as UInt16, Version, Level and Opcode as
  // UInt8 (plain decimals in range), Keywords as HexInt64, TimeCreated/@SystemTime as a
  // FILETIME ("YYYY-MM-DDTHH:MM:SS.fffffff00Z"); anywhere else a SID ("S-1-5-21-..."), an
  // uppercase GUID ("{8-4-4-4-12}"), and "0x" with lowercase hex digits without leading
  // zeros as HexInt32, or HexInt64 beyond 32 bits. Values present and not empty are optional
  // substitutions; an empty one is a normal substitution, which renders as empty.
  bool windows_types = false;
  // When set (0 to 3), the last record of a chunk that the next record does not go in is
  // padded (zero bytes after its end of document) to end this many bytes before the chunk's
  // end, where a chunk's last record lies now and then in a file that Windows wrote.
  std::optional<std::uint32_t> chunk_tail = std::nullopt;
};

// Damage applied when the file is finished.
struct Damage {
  enum class Kind { records, header };
  struct Chunk {
    std::size_t index;  // 0 for the first chunk
    Kind kind;          // records: bytes flipped in the records; header: in the chunk's signature
  };
  std::vector<Chunk> chunks;
  // The last records of the last chunk are written but neither the chunk header nor the file
  // header counts them, as when a writer is caught between writing records and updating its
  // headers. At most all but one of the last chunk's records.
  std::size_t unflushed_records = 0;
  // The last record is cut after half of its bytes (and no header counts it).
  bool torn_last_record = false;
  // The file ends where the last chunk's data end instead of at the chunk's 64 KiB.
  bool partial_last_chunk = false;
};

// The 64-bit FILETIME of a UTC instant given in microseconds since 1970-01-01.
std::uint64_t filetime_from_unix_micros(std::int64_t micros);

// The FILETIME of YYYY-MM-DD, "T" or " ", HH:MM:SS, an optional fraction ("." or "," and
// digits, cut to 100 ns) and "Z" or +HH:MM / -HH:MM; nullopt for any other text, a field out
// of range, or an instant outside the years 1601 to 9999. Times without an offset are not
// read: their instant depends on the reader's time zone.
std::optional<std::uint64_t> filetime_from_text(std::string_view text);

// A FILETIME as Windows renders it in an event's XML: "YYYY-MM-DDTHH:MM:SS.fffffff00Z".
std::string render_filetime(std::uint64_t filetime);

class Writer {
 public:
  // Creates or truncates `path`. Throws std::system_error.
  Writer(const std::string& path, Options options);
  // Opens `path`, a file that a Writer finished without damage, to add records after its last
  // one: in its last chunk while they fit, then in new chunks. `options.first_record` is not
  // used. Throws WriterError when the file is not such a file, std::system_error.
  static Writer append(const std::string& path, Options options);

  Writer(Writer&& other) noexcept;
  Writer& operator=(Writer&&) = delete;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Closes the file; a writer that was not finished leaves an incomplete file behind.
  ~Writer();

  // Adds `event` as the next record, written at `written` (a FILETIME); returns its number.
  // Throws WriterError when the record would not fit in an empty chunk, std::system_error.
  std::uint64_t add(const Element& event, std::uint64_t written);

  // Writes the last chunk and the file header, then applies `damage`. Throws WriterError
  // when the damage does not fit the file (a chunk that does not exist, more unflushed
  // records than the last chunk holds), std::system_error.
  void finish(const Damage& damage = {});

  std::uint64_t next_record() const { return next_record_; }
  std::size_t chunk_count() const { return chunk_index_ + (chunk_.count > 0 ? 1 : 0); }

 private:
  // The names and templates that a chunk has defined, with the heads of its hash chains as
  // the chunk header stores them.
  struct Tables {
    std::array<std::uint32_t, 64> string_heads{};
    std::array<std::uint32_t, 32> template_heads{};
  };
  struct RecordSpan {
    std::uint32_t offset;
    std::uint32_t size;
    Tables tables_after;  // the tables once this record was written
  };
  struct Chunk {
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(CHUNK_SIZE);
    std::uint32_t free = CHUNK_HEADER_SIZE;
    std::uint64_t first_number = 0;
    std::size_t count = 0;
    Tables tables;
    std::unordered_map<std::string, std::uint32_t> names;      // name -> offset of its string
    std::unordered_map<std::string, std::uint32_t> templates;  // shape -> offset of definition
    std::vector<RecordSpan> records;
  };
  class RecordEncoder;

  Writer(int fd, Options options);
  void start_chunk();
  // Writes the chunk header and the chunk, counting its first `counted` records.
  void write_chunk(std::size_t counted, bool partial);
  // Pads the chunk's last record to end options_.chunk_tail bytes before the chunk's end.
  void pad_last_record();
  void write_file_header(std::uint64_t next_record, std::size_t chunks, bool dirty);
  void pwrite_all(const std::uint8_t* data, std::size_t size, off_t offset);
  void pread_all(std::uint8_t* data, std::size_t size, off_t offset);

  int fd_ = -1;
  Options options_;
  std::uint64_t next_record_ = 1;
  std::size_t chunk_index_ = 0;  // of the chunk being filled
  Chunk chunk_;
  bool finished_ = false;
};

}  // namespace evtx_writer
