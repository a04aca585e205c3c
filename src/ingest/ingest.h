// One entry's ingest into a table that supports exactly-once storage, with event keys and
// read positions. It decides which bytes of which files to read:
// - the active log, from where the last read stopped;
// - the archives it was rotated into;
// - files that were rewritten.
// Their rows are stored together with the position they reach, so that every event is
// stored once. Each file is read as EVTX or as XML by its signature. EVTX files are read by
// record number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "metrics/metrics.h"
#include "store/pg.h"
#include "store/store.h"

namespace ingest {

struct Entry {
  std::string svm;                             // "auditlog_svm"
  std::string log;                             // "auditlog_log" as configured
  std::string log_path;                        // the log's full path
  std::optional<std::string> archive_pattern;  // "auditlog_archives", when given
};

// The ingest of one entry on `conn`. With `every_event` (the table has event_data:
// store::TableFeatures), every event is stored with all its Data items; otherwise the events
// of the mapped IDs alone. Returns what the ingest read, stored and skipped.
//
// Logs its progress at INFO:
// - "- Last event: {time}";
// - one "- Found: …" line per file read;
// - "- Database Inserted {count} rows";
// - "- Inserted {count} events".
// Logs at ERROR:
// - a batch that cannot be stored. The entry then stops for this cycle. What was committed
//   before stays.
// - a file that is not an audit log.
// - each damaged EVTX chunk or record ("[{svm}] Error reading EVTX file {path} at byte
//   {offset}: ...").
// An entry that another session reads is left to it (INFO). Once that session has been
// connected for three cycles or more, it is a WARNING and no success.
//
// `known`: the positions of every entry as the processing run found them at its start. An
// entry whose every file is still as its position says it was read to its end, and whose
// positions' files are all there, has nothing to read, store or forget: it is done without
// its lock and without a query. Its "- Last event" is the time found the last time the
// entry's SVM was asked, as long as no position of that SVM was saved or forgotten since.
// Otherwise, and without `known`, the entry is read under its lock from positions read afresh.
//
// Throws store::DbError when the positions or the newest stored time cannot be read. Lets
// interrupt::Interrupted through.
metrics::IngestCounts run(store::PgConnection& conn, const Entry& entry, bool every_event,
                          const store::RunPositions* known = nullptr);

// Bytes of audit-log files the calling thread has read so far, by every read of an ingest
// (headers and checks included): the difference across an ingest is what it read.
std::uint64_t bytes_read_by_thread();

}  // namespace ingest
