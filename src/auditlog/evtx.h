// The framing of EVTX files: the Windows XML event log format, ONTAP's default for audit
// logs. Chunks and their records are checked and handed on in file order. What a record holds
// is decoded by binxml::Decoder.
//
// An EVTX file is a 4 KiB file header and 64 KiB chunks. Each chunk has a 512-byte header and
// whole records, numbered in ascending order. The chunk header holds the record numbers, where
// the records end, and checksums of itself and of its records. Reading chunk by chunk:
// - keeps memory at one chunk;
// - lets a damaged chunk be named by its offset and skipped while the others are read;
// - lets the interrupt be seen between records.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "auditlog/binxml.h"

namespace evtx {

// The namespace of the Event element and its descendants in the XML of a record, as Windows
// and ONTAP write it.
inline constexpr std::string_view EVENT_NAMESPACE_URI =
    "http://schemas.microsoft.com/win/2004/08/events/event";

inline constexpr std::uint64_t FILE_HEADER_SIZE = 4096;
inline constexpr std::uint64_t CHUNK_SIZE = 65536;
inline constexpr std::uint32_t CHUNK_HEADER_SIZE = 512;

// The file does not begin with the EVTX signature "ElfFile\0".
class NotEvtx : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when the file at `path` begins with the EVTX signature; false when it does not, is
// shorter, or cannot be opened or read. Never throws.
bool is_evtx(const std::string& path);

struct Record {
  std::uint64_t number;        // the record number
  std::uint64_t offset;        // file offset of the record
  std::uint64_t chunk_offset;  // file offset of the record's chunk
  // Found after the records that its chunk's header counts: written after the header was last
  // updated, in a file caught while it is being written.
  bool recovered;
  binxml::Chunk chunk;       // the record's chunk; valid during the call only
  std::uint32_t begin, end;  // the record's binary XML: bytes [begin, end) of the chunk
};

// A chunk or a record that could not be read: `offset` is where it begins in the file.
struct Damage {
  std::uint64_t offset;
  std::string message;
  // A chunk that fails its checks (read twice) or a record that the end of the file cuts, in
  // the chunk that was the file's last when the walk began: possibly the chunk being written,
  // caught half written.
  bool last_chunk = false;
};

// Receives what a walk finds, in file order. Exceptions thrown here end the walk and come out
// of walk_records unchanged.
class Visitor {
 public:
  virtual void record(const Record& record) = 0;
  // Returns false to end the walk here.
  virtual bool damaged(const Damage& damage) = 0;
  // After each chunk that holds data, damaged or not, unless the walk ended in it.
  virtual void chunk_read(std::uint64_t /*offset*/) {}

 protected:
  ~Visitor() = default;
};

struct WalkSummary {
  std::uint64_t chunks = 0;   // chunks that hold data, damaged ones included
  std::uint64_t records = 0;  // handed to the visitor
  std::uint64_t damaged = 0;  // reports of damage
  // The number of the last record in file order that was not damage, passed or not.
  std::optional<std::uint64_t> last_number;
};

// Reads the EVTX file at `path` chunk by chunk, in file order. That is record-number order in
// a file that is not written round, and ONTAP's are not. Hands on the records after the one
// numbered `after`: in the first chunk, those after the last record that bears that number
// (when none does, those numbered above it); in the chunks after it, every record that is not
// damage. The records of each chunk go in order: those its header counts, then those found
// after them as long as their numbers follow on. Record numbers order nothing else.
//
// Damage is reported to the visitor and skipped:
// - A chunk whose framing is broken (signature, header checksum, header fields, records
//   checksum) is read once more, in case it was being written, then reported once. None of
//   its records is passed on.
// - A record whose framing is broken inside the checked part of a sound chunk is reported;
//   the next record is found by its signature and reading goes on there.
// - A record numbered at or below the one before it is reported and skipped, unless the one
//   before it was numbered far out of line: a record numbered above all those around it costs
//   nothing but itself (it is passed on), and the records after it are read.
// - The chunks are read by one walk at a time, and each is reported to progress::made().
// - A chunk that the file cuts short cannot be checked. Its complete records are passed on,
//   and a record that the end of the file cuts is reported.
// - A chunk made only of zero bytes is not used yet and is passed over.
// - A file header whose checksum does not match is reported on a first read: when the walk
//   starts at the first chunk and after no record. The chunks are read all the same, since
//   they do not depend on it.
//
// The walk begins with the chunk that holds the file offset `from`. That is, for one, the
// chunk offset of the last record passed on in an earlier walk. The chunks before it are not
// read again, nor is their damage reported again. An offset inside the file header means the
// first chunk.
//
// Throws:
// - xml::FileNotFound when there is no file at `path`;
// - NotEvtx when it has not the EVTX signature;
// - std::system_error when it cannot be read;
// - interrupt::Interrupted, checked before each chunk and each record;
// - what the visitor throws.
WalkSummary walk_records(const std::string& path, std::uint64_t after, Visitor& visitor,
                         std::uint64_t from = FILE_HEADER_SIZE);

// The same on `fd`, a file already open for reading (kept open), named `path` in messages:
// the file that was looked at, whatever is renamed to its path meanwhile. Throws as above but
// for xml::FileNotFound.
WalkSummary walk_records(int fd, const std::string& path, std::uint64_t after, Visitor& visitor,
                         std::uint64_t from = FILE_HEADER_SIZE);

}  // namespace evtx
