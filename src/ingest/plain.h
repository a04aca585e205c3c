// One entry's ingest into a table without event keys or read positions: the 41 columns,
// with or without the SVM's name. The events later than the newest one stored are read from
// the whole log and inserted in one transaction. So an event at the same instant as the
// newest one stored is not stored, nor one appended to a log already rotated away. The
// shipped schema's ingest is the one that stores every event once.
#pragma once

#include <optional>

#include "ingest/ingest.h"
#include "metrics/metrics.h"
#include "store/pg.h"

namespace ingest {

// The ingest of `entry`; its archives are not read. `every_event` as for run(). `conn` serves
// the watermark and is
// closed before the log is read; without it (it could not be opened, which the caller
// logged), there is no watermark. The insert opens a connection of its own.
//
// Logs "- Last event: {time}" or "- No previous events found in database", the reader's
// lines and the store's. Counts the database errors it meets for the metrics. Fills `counts`
// with what the read came to and what it stored, as far as it got on every path.
//
// Throws:
// - std::runtime_error ("nothing was stored, because ...") when the newest stored event
//   time could not be read, and the insert's connection could be opened;
// - store::DbError when the insert's connection cannot be opened.
// Lets interrupt::Interrupted through.
void run_plain(std::optional<store::PgConnection> conn, const Entry& entry, bool every_event,
               metrics::IngestCounts& counts);

}  // namespace ingest
