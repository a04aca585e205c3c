// The positions stored for a file, made from where a read of it reached, and the reads that go
// on from them. The service's ingest and the import keep their positions alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auditlog/evtx_log.h"
#include "auditlog/log_file.h"
#include "auditlog/reader.h"
#include "ingest/archives.h"
#include "store/store.h"

namespace ingest {

// How many of an XML file's first bytes tell it from another file with the same inode.
constexpr std::size_t HEAD_SIZE = 1024;

// Rows go to the server in groups of SEND_ROWS while the reader reads on. They are committed
// with the position they reach once a batch holds at least BATCH_ROWS, which bounds the
// memory they take.
constexpr std::size_t SEND_ROWS = 500;
constexpr std::size_t BATCH_ROWS = 5000;

// The position of the XML file `seen`, whose first bytes are `head`, once its events before
// `at` are stored. The file's time is kept only when the read reached the size it had when it
// was seen and left no record waiting: a file that changed meanwhile, or an active log that
// ends inside a record, must not look read to its end. Renamed to an archive, the latter is
// read again from `at`, as a finished file.
store::FilePosition xml_position(const FileOnDisk& seen, std::string head,
                                 const auditlog::Checkpoint& at);

// The position of the EVTX file `seen`, known by `identity`, once its records up to `at` are
// stored. Size and time are kept only when the read settled the file.
store::FilePosition evtx_position(const FileOnDisk& seen, std::string identity,
                                  const auditlog::EvtxCheckpoint& at);

// Which of `positions` is that of the file `inode`, in the order store::read_positions gives
// them (the order they were saved). An XML file (`evtx` false) is known by its first bytes
// `head`, which begin with the position's head; an EVTX file by its identity, equal to the
// position's. When several are, the one saved last: where the latest read of the file ended.
// Nullopt when none is.
std::optional<std::size_t> known_position(const std::vector<store::FilePosition>& positions,
                                          std::uint64_t inode, std::string_view head, bool evtx);

// Sets `request` to go on after `place` in `file` (now `size` bytes) and returns true, when
// the bytes before `place` are still those read then. False when the file was rewritten, or
// nothing of it was read: it is then read from the start.
bool resume_after(const auditlog::LogFile& file, std::uint64_t size, const store::XmlPlace& place,
                  auditlog::ReadRequest& request);

// Where a read of an EVTX file goes on after `place`.
auditlog::EvtxCheckpoint resume_after(const store::EvtxPlace& place);

}  // namespace ingest
