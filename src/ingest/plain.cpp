#include "ingest/plain.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "auditlog/event_processors.h"
#include "auditlog/evtx_log.h"
#include "common/log.h"
#include "config/config.h"
#include "store/store.h"

namespace ingest {
namespace {

// The newest time_created among the rows that were stored: all but the refused ones, whose
// indices come in increasing order.
std::optional<events::Timestamp> newest_stored(const std::vector<events::EventRow>& rows,
                                               const std::vector<std::size_t>& refused) {
  std::optional<events::Timestamp> newest;
  auto next_refused = refused.begin();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (next_refused != refused.end() && *next_refused == i) {
      ++next_refused;
      continue;
    }
    const auto* t = std::get_if<events::Timestamp>(events::find(rows[i], "time_created"));
    if (t != nullptr && (!newest || *t > *newest)) newest = *t;
  }
  return newest;
}

}  // namespace

void run_plain(std::optional<store::PgConnection> conn, const Entry& entry, bool every_event,
               metrics::IngestCounts& counts) {
  // Nothing is stored while what is stored already cannot be read: the rows would be
  // stored blind, and again at every cycle.
  bool unreadable = !conn;
  std::optional<events::Timestamp> watermark;
  if (conn) {
    watermark = store::fetch_database_time(*conn, entry.svm, unreadable);
    if (unreadable) metrics::count_db_error(entry.svm);
    conn->close();  // not held while the file is read
  }
  if (watermark) {
    logging::info(fmt::format("- Last event: {}", events::format_seconds(*watermark)));
  } else {
    logging::info("- No previous events found in database");
  }
  counts.newest_time = watermark;
  auditlog::EventProcessor processor;
  processor.keep_every_event(every_event);
  events::Tally read;
  auto rows =
      auditlog::process_log_data(entry.log_path, auditlog::NAMESPACE, processor, watermark, &read);
  events::Tally& tally = counts.tally;
  tally += read;
  std::vector<std::size_t> refused;
  std::size_t already_stored = 0;
  bool failed = false;
  if (!rows.empty()) {
    // Without the database, the insert's connection fails too, and says why.
    store::PgConnection insert =
        store::connect(config::get_db_params(), config::database_stall_timeout());
    if (unreadable) {
      throw std::runtime_error(
          "nothing was stored, because the events already stored could not be read (the "
          "newest stored event time could not be read)");
    }
    std::size_t count =
        store::insert_data_to_database(insert, rows, entry.svm, &refused, &already_stored, &failed);
    if (failed) metrics::count_db_error(entry.svm);
    if (count > 0) logging::info(fmt::format("- Inserted {} events", count));
    // The rows left out as older than what the table keeps are among the refused ones.
    tally.stored = count;
    tally.already_stored = already_stored;
    tally.refused = refused.size();
    if (count == rows.size()) metrics::count_event_ids(counts.stored_by_event_id, rows);
    if (count > 0) counts.newest_time = std::max(watermark, newest_stored(rows, refused));
  }
  // Nothing failed on the way when the batch did not fail, the file was read to its end and
  // every row was either stored, stored before, or refused.
  counts.succeeded = !failed && tally.failed_files == 0 &&
                     tally.stored + tally.already_stored + tally.refused == rows.size();
}

}  // namespace ingest
