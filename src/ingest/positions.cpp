/*
 * Turns the point a read reached into a position to store, and a stored position back into a
 * starting point. Inode and head link the two: known_position picks the stored position, then
 * resume_after checks or converts its place.
 */
#include "ingest/positions.h"

#include <utility>

namespace ingest {

namespace {

store::FilePosition of_file(const FileOnDisk& seen, std::string head) {
  store::FilePosition p;
  p.inode = seen.inode;
  p.head = std::move(head);
  p.name = seen.path;
  return p;
}

}  // namespace

store::FilePosition xml_position(const FileOnDisk& seen, std::string head,
                                 const auditlog::Checkpoint& at) {
  store::FilePosition p = of_file(seen, std::move(head));
  p.size = at.end;
  // A record left for a later read keeps the file from looking read to its end.
  if (at.end && *at.end == seen.size && !at.waits) p.mtime_ns = seen.mtime_ns;
  p.place = store::XmlPlace{at.prologue, at.offset, at.tail};
  return p;
}

store::FilePosition evtx_position(const FileOnDisk& seen, std::string identity,
                                  const auditlog::EvtxCheckpoint& at) {
  store::FilePosition p = of_file(seen, std::move(identity));
  // Until the checkpoint is settled, size and mtime keep their defaults, so the file does not pass
  // for fully read.
  if (at.settled) {
    p.size = seen.size;
    p.mtime_ns = seen.mtime_ns;
  }
  p.place = store::EvtxPlace{at.record_number, at.chunk_offset};
  return p;
}

std::optional<std::size_t> known_position(const std::vector<store::FilePosition>& positions,
                                          std::uint64_t inode, std::string_view head, bool evtx) {
  // Goes backwards, so the last of several matches wins.
  for (std::size_t i = positions.size(); i-- > 0;) {
    const store::FilePosition& p = positions[i];
    if (p.inode != inode) continue;
    // EVTX heads must be equal. A stored XML head need only be a prefix: "<Ev" still matches after
    // growth to "<Events>".
    if (evtx ? p.evtx() && p.head == head
             : p.xml() && head.compare(0, p.head.size(), p.head) == 0) {
      return i;
    }
  }
  return std::nullopt;
}

bool resume_after(const auditlog::LogFile& file, std::uint64_t size, const store::XmlPlace& place,
                  auditlog::ReadRequest& request) {
  if (place.offset == 0 || place.prologue.empty() || size < place.offset) return false;
  // With offset 900 and a 100-byte tail, bytes 800 to 899 must equal the tail; otherwise `request`
  // stays untouched.
  if (file.read_at(place.offset - place.tail.size(), place.tail.size()) != place.tail) {
    return false;
  }
  request.offset = place.offset;
  request.prologue = place.prologue;
  return true;
}

auditlog::EvtxCheckpoint resume_after(const store::EvtxPlace& place) {
  return {place.record_number, place.chunk_offset};
}

}  // namespace ingest
