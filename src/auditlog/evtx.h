// The libevtx wrapper of the audit-log reader: EVTX files (the Windows XML event log format,
// ONTAP's default for audit logs) read chunk by chunk, each record rendered as its event XML.
//
// An EVTX file is a 4 KiB file header and 64 KiB chunks; each chunk holds whole records, and
// records carry ascending numbers. libevtx is handed one chunk at a time (behind a file
// header made for it), so memory stays bounded by a chunk, a damaged chunk can be named by
// its offset and skipped while the others are read, and the interrupt is seen between records.
// Since chunks do not depend on one another, two are read at a time, one on a second thread:
// libevtx takes most of a walk's time.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace evtx {

// The namespace of the Event element and its descendants in the XML of a record, as Windows
// and ONTAP write it.
inline constexpr std::string_view EVENT_NAMESPACE_URI =
    "http://schemas.microsoft.com/win/2004/08/events/event";

inline constexpr std::uint64_t FILE_HEADER_SIZE = 4096;
inline constexpr std::uint64_t CHUNK_SIZE = 65536;

// The file does not begin with the EVTX signature "ElfFile\0".
class NotEvtx : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// libevtx failed for another reason than damage in the file (out of memory, for one).
class EvtxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when the file at `path` begins with the EVTX signature; false when it does not, is
// shorter, or cannot be opened or read. Never throws.
bool is_evtx(const std::string& path);

struct Record {
  std::uint64_t number;        // the record number
  std::string_view xml;        // the event as XML, UTF-8; valid during the call only
  std::uint64_t chunk_offset;  // file offset of the record's chunk
  // Found after the records that its chunk's header counts: written after the header was last
  // updated, in a file caught while it is being written.
  bool recovered;
};

// A chunk or a record that could not be read. `offset` is where the chunk begins in the file
// (for a record too: libevtx 20181227 does not tell a record's own offset); the message names
// the record by its number.
struct Damage {
  std::uint64_t offset;
  std::string message;
};

// Receives what a walk finds, in file order. Exceptions thrown here end the walk and come out
// of walk_records unchanged.
class Visitor {
 public:
  virtual void record(const Record& record) = 0;
  virtual void damaged(const Damage& damage) = 0;

 protected:
  ~Visitor() = default;
};

struct WalkSummary {
  std::uint64_t chunks = 0;                  // chunks that hold data, damaged ones included
  std::uint64_t records = 0;                 // handed to the visitor
  std::uint64_t damaged = 0;                 // reports of damage
  std::optional<std::uint64_t> last_number;  // the highest record number read, passed or not
};

// Reads the EVTX file at `path` chunk by chunk, in file order (record-number order in a file
// that is not written round, as ONTAP's are not), and hands every record numbered above
// `after` to `visitor`, the records of each chunk in order, then the records found after the
// last one that its header counts, as long as their numbers follow on.
//
// Damage is reported to the visitor and skipped: a chunk that libevtx finds corrupt (a bad
// signature or header, a checksum that does not match, record numbers that do not add up) is
// reported once and none of its records is passed on; a record whose XML cannot be rendered
// is reported and skipped. A chunk made only of zero bytes is not used yet and is passed over.
// A last chunk that the file cuts short is read as if the rest were zero bytes.
//
// The walk begins with the chunk that holds the file offset `from` (the chunk offset of the
// last record passed on in an earlier walk, for one): the chunks before it are not read again,
// nor is their damage reported again. An offset inside the file header means the first chunk.
//
// Throws xml::FileNotFound when there is no file at `path`, NotEvtx when it has not the EVTX
// signature, std::system_error when it cannot be read, EvtxError, interrupt::Interrupted
// (checked before each chunk and each record), and what the visitor throws.
WalkSummary walk_records(const std::string& path, std::uint64_t after, Visitor& visitor,
                         std::uint64_t from = FILE_HEADER_SIZE);

// The same on `fd`, a file already open for reading (kept open), named `path` in messages:
// the file that was looked at, whatever is renamed to its path meanwhile. Throws as above but
// for xml::FileNotFound.
WalkSummary walk_records(int fd, const std::string& path, std::uint64_t after, Visitor& visitor,
                         std::uint64_t from = FILE_HEADER_SIZE);

}  // namespace evtx
