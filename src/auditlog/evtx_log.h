// EVTX audit logs (ONTAP's default format) read into rows. Each record's event, as the
// binary XML decoder reports it, goes through the same event walk, field maps and time rule
// as the events of an XML log. An Event in Windows' event namespace, in ONTAP's audit-log
// namespace or in none is read alike. A read keeps its position by record number, so that it
// can go on where an earlier one ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auditlog/evtx.h"
#include "auditlog/reader.h"
#include "common/event_row.h"

namespace auditlog {

class LogFile;

// True when the file begins with the EVTX signature "ElfFile\0": the format is told by the
// content, never by the name. Throws std::system_error when the file cannot be read.
bool is_evtx(const LogFile& file);

// Where a read of an EVTX file stands.
// - record_number: the number of the last record read (0 before any).
// - chunk_offset: the chunk where the next read begins. That is the chunk of that record, or
//   the one after a chunk that was found damaged and reported.
struct EvtxCheckpoint {
  std::uint64_t record_number = 0;
  std::uint64_t chunk_offset = evtx::FILE_HEADER_SIZE;
  // Set on the last checkpoint of a read when a later read would find nothing unless the
  // file changes. That is when every chunk was read and no damage waits for a later read.
  // A file that may grow is settled only by a read that found nothing new. Records appended
  // to its last chunk during a read leave its size, and possibly its modification time, as
  // they were when the read began.
  bool settled = false;
};

struct EvtxReadRequest {
  EvtxCheckpoint from;  // records up to from.record_number are not read again
  // Events not later than this are counted as skipped for time.
  std::optional<events::Timestamp> watermark;
  // The file may still be written to. Damage after the last record that nothing follows is
  // taken for a chunk being written. It is left for the next read without an ERROR.
  bool may_grow = true;
  // Rows are handed over when at least this many are waiting at the end of a record.
  std::size_t batch_rows = 5000;
  // At the end of every chunk that gave no rows, the rows waiting are handed over, then no
  // rows with the checkpoint at that chunk's end: a stretch of chunks that give nothing
  // (damage, events older than the watermark) still moves the position on.
  bool chunk_hand_overs = false;
  // Names the entry at the start of ERROR lines ("[svm1] ..."); nothing when empty.
  std::string svm;
  // Every event is stored, with event_data (EventProcessor::keep_every_event).
  bool every_event = false;
};

struct EvtxReadReport {
  // What became of the events of the records read, the rows handed over, the damaged chunks
  // and records skipped (each logged at ERROR) and the records that hold no event read here
  // (each a WARNING).
  events::Tally tally;
  EvtxCheckpoint checkpoint;  // where the next read of this file starts
  // Damage that ends a file that may grow: how many chunks or records, and where the first
  // begins. It may be a chunk being written, so it is left for the next read without an ERROR.
  std::size_t deferred = 0;
  std::uint64_t deferred_offset = 0;
};

// Hands over rows whose records all lie before `at`; the rows may be moved from.
using EvtxRowSink =
    std::function<void(std::vector<events::EventRow>& rows, const EvtxCheckpoint& at)>;

// Reads the records of the EVTX file `file` numbered above `request.from.record_number`. The
// walk starts at the chunk at `request.from.chunk_offset`. Their rows go to `sink` in record
// order, at record boundaries, and always once at the end (possibly with no rows). Memory
// stays at one chunk and one batch of rows.
//
// Logged as they come:
// - event warnings;
// - a record that holds no event;
// - a record whose text had unpaired UTF-16 surrogates (stored as U+FFFD).
// A damaged chunk or record is skipped with one ERROR naming the file and the byte offset
// where it begins. The rest of the file is read. A chunk whose records expand beyond what a
// chunk may (binxml::OverBudget) is damage from the record that spent its budget to its end.
// Numbers missing between records with nothing damaged between them are a WARNING, no damage.
//
// Throws evtx::NotEvtx when the file is not EVTX, std::system_error when it cannot be read,
// what `sink` throws, and interrupt::Interrupted.
EvtxReadReport read_evtx_log(const LogFile& file, const EvtxReadRequest& request,
                             const EvtxRowSink& sink);

// The rows of every event of the EVTX file at `path` later than `watermark`, for a reading of
// the whole file. The rest is as read_evtx_log; damage at the end is left for the next read.
// `tally` is filled in as read_evtx_log's report, with one failed file when damage was skipped;
// `every_event` as in EvtxReadRequest. Throws as read_evtx_log, and xml::FileNotFound.
std::vector<events::EventRow> read_evtx_rows(const std::string& path,
                                             std::optional<events::Timestamp> watermark,
                                             bool every_event, events::Tally& tally);

// process_xml_data for a log of either format.
// - A file with the EVTX signature is read with read_evtx_rows. Its records are in the
//   Windows event namespace, whatever `ns` and `processor` say.
// - Any other file is read with process_xml_data.
// The contract is the same. Errors are logged at ERROR ("Error reading EVTX file {path}:
// ..."), and the rows read before them are returned. Only interrupt::Interrupted goes up.
// `tally`, when given, is filled in on every path.
std::vector<events::EventRow> process_log_data(const std::string& path, std::string_view ns,
                                               const EventProcessor& processor,
                                               std::optional<events::Timestamp> watermark,
                                               events::Tally* tally = nullptr);

// What tells the file from another one at the same inode: the bytes of its first record (up
// to 1 KiB of them). The file header cannot serve. It changes as records are added (its chunk
// count, next record number and checksum), while a record never changes once written.
//
// The first record may be incomplete (a file caught as it is begun) or not there. Then:
// - the first KiB of the first chunk, if that chunk will not change any more: another chunk
//   follows, or `settled` says the file is no longer written;
// - else nullopt: nothing to read yet.
// Throws std::system_error.
std::optional<std::string> evtx_identity(const LogFile& file, bool settled);

// The checkpoint after the last record of a file no longer written, found by reading its last
// chunks only, settled: for a file that is to be left unread. Throws as read_evtx_log.
EvtxCheckpoint evtx_end(const LogFile& file);

}  // namespace auditlog
