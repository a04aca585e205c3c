#include "service/cycle.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

#include "common/log.h"
#include "common/paths.h"
#include "common/progress.h"
#include "fleet/fleet.h"
#include "ingest/ingest.h"
#include "ingest/plain.h"
#include "metrics/metrics.h"
#include "mounts/mounts.h"
#include "service/notify.h"
#include "service/trail.h"
#include "store/store.h"

namespace service {
namespace {

// The mount pass, with what it found of each entry recorded: mounted or not, and its errors.
void mount_check(mounts::MountPoints* found_mounted = nullptr) {
  mounts::MountResults results;
  mounts::scheduled_mount_check(found_mounted, &results);
  for (const mounts::MountResult& r : results) metrics::record_mount(r.svm, r.mounted, r.errors);
}

}  // namespace

void start_up(JobRunner& jobs) {
  // A first cycle over a long backlog may outlast the watchdog's interval: work that moves
  // on pings it meanwhile.
  progress::set_listener(notify::watchdog, notify::progress_interval());
  run_service_cycle();
  notify::ready();
  jobs.every(std::chrono::minutes(5), "scheduled_mount_check", [] { mount_check(); });
  jobs.every(std::chrono::seconds(10), "run_service_cycle", run_service_cycle);
  start_trail_check(jobs);
}

void run_service_cycle() {
  auto started = std::chrono::steady_clock::now();
  try {
    mounts::MountPoints found_mounted;
    mount_check(&found_mounted);
    run_processing_for_all_rows(found_mounted);
  } catch (const std::exception& e) {
    logging::error(fmt::format("Error in service cycle: {}", logging::error_text(e.what())));
  }
  notify::status(
      metrics::describe(metrics::record_cycle(std::chrono::steady_clock::now() - started)));
}

namespace {

// Whether the table took each event once at the last contact with each database, by a hash of
// its connection parameters. It outlives the run: it is what tells, while a database cannot be
// reached, whether reading a log could store anything.
std::map<std::size_t, bool>& shapes_seen() {
  static std::map<std::size_t, bool> seen;
  return seen;
}

}  // namespace

store::PgConnection& RunConnection::get() {
  if (!conn_) {
    config::Json params = config::get_db_params();
    database_ = std::hash<std::string>{}(params.dump());
    conn_.emplace(store::connect(params, config::database_stall_timeout()));
  }
  return *conn_;
}

bool RunConnection::known_to_take_each_event_once() const {
  if (!database_) return false;
  auto it = shapes_seen().find(*database_);
  return it != shapes_seen().end() && it->second;
}

void RunConnection::forget_shapes() { shapes_seen().clear(); }

const store::TableFeatures& RunConnection::features() {
  if (!features_) {
    features_ = store::table_features(get());
    shapes_seen()[*database_] = features_->exactly_once;
    if (features_->needs_upgrade) {
      logging::warning(
          fmt::format("{}; until then events newer than the newest stored one are stored",
                      store::UPGRADE_ADVICE));
    }
  }
  return *features_;
}

const store::RunPositions& RunConnection::positions() {
  if (!positions_) positions_ = store::read_all_positions(get());
  return *positions_;
}

void RunConnection::close() noexcept {
  features_.reset();
  positions_.reset();
  conn_.reset();
}

bool RunConnection::reads(const config::SvmEntry& entry) {
  if (!entries_) return true;
  if (!mine_) mine_ = fleet::membership().share(get(), config::get_db_params(), *entries_);
  return mine_->count(fleet::entry_key(entry.svm, entry.log)) > 0;
}

void RunConnection::note_mounted(const config::SvmEntry& entry, bool mounted) {
  // A collector that mounts none of its entries must still be a member to give them up; the
  // database is asked only when its table is known to divide entries among collectors.
  if (!mounted && entries_ && known_to_take_each_event_once()) {
    try {
      reads(entry);
    } catch (const store::DbError&) {
      close();
      return;
    }
  }
  fleet::membership().note_mounted(fleet::entry_key(entry.svm, entry.log), mounted);
}

namespace {

// `found_mounted`: what the mount pass of the cycle found mounted, or nullptr.
void run_over_entries(const Ingest& ingest, RunConnection* shared,
                      const mounts::MountPoints* found_mounted) {
  logging::info(logging::SEPARATOR);
  logging::info("[TASK] Starting scheduled processing run...");
  config::Json svms = config::load_svm_entries();
  if (svms.empty()) {
    logging::info("No configurations found to process");
    return;
  }
  logging::info(fmt::format("- Found {} configurations to process", svms.size()));
  if (shared != nullptr) shared->set_entries(fleet::entry_keys(svms));

  for (const config::Json& item : svms) {
    auto entry = config::read_svm_entry(item, config::EntryUse::processing);
    if (!entry) continue;
    metrics::declare_svm(entry->svm);  // an entry added since the start
    const std::string& svm_name = entry->svm;
    const std::string& log_name = entry->log;
    std::string mount_point = mounts::mount_point_for(svm_name);
    std::string log_path = paths::path_join(mount_point, log_name);
    logging::info(fmt::format("[PROCESS] SVM: {}, Log: {}", logging::escaped(svm_name),
                              logging::escaped(log_path)));

    // With a table that takes each event once, the mount pass's answer of a moment ago
    // serves: a share that went away since makes its log unreadable, which is told too.
    bool answered = shared != nullptr && found_mounted != nullptr &&
                    shared->takes_each_event_once_now() && found_mounted->count(mount_point) > 0;
    bool findmnt_missing = false;
    bool mounted = answered || mounts::is_mount_point_mounted(mount_point, &findmnt_missing);
    if (shared != nullptr) shared->note_mounted(*entry, mounted);
    if (!mounted) {
      if (findmnt_missing) metrics::count_mount_error(svm_name);
      logging::warning(fmt::format("Mount point {} is not mounted", logging::escaped(mount_point)));
      continue;
    }
    if (!paths::path_exists(log_path)) {
      logging::warning(fmt::format("Log file {} does not exist", logging::escaped(log_path)));
      continue;
    }
    try {
      ingest(*entry);
    } catch (const std::exception& e) {
      logging::error(fmt::format("Error processing log for {}: {}", logging::escaped(log_path),
                                 logging::error_text(e.what())));
    }
    progress::made();
  }
}

}  // namespace

namespace {

void run_with_connection(const mounts::MountPoints* found_mounted) {
  RunConnection shared;  // closed when the run ends, on every path
  run_over_entries([&shared](const config::SvmEntry& entry) { process_log_entry(entry, shared); },
                   &shared, found_mounted);
}

}  // namespace

void run_processing_for_all_rows() { run_with_connection(nullptr); }

void run_processing_for_all_rows(const mounts::MountPoints& found_mounted) {
  run_with_connection(&found_mounted);
}

void run_processing_for_all_rows(const Ingest& ingest) {
  run_over_entries(ingest, nullptr, nullptr);
}

void process_log_entry(const std::string& auditlog_svm, const std::string& auditlog_log,
                       const std::optional<std::string>& auditlog_archives) {
  RunConnection own;
  process_log_entry(config::SvmEntry{auditlog_svm, {}, auditlog_log, auditlog_archives}, own);
}

void process_log_entry(const config::SvmEntry& entry, RunConnection& shared) {
  const std::string& auditlog_svm = entry.svm;
  bool every_event = false;
  std::string log_path = paths::path_join(mounts::mount_point_for(auditlog_svm), entry.log);
  metrics::IngestCounts counts;
  const std::uint64_t bytes_before = ingest::bytes_read_by_thread();
  auto record = [&] {
    counts.bytes_read = ingest::bytes_read_by_thread() - bytes_before;
    metrics::record_ingest(auditlog_svm, counts);
  };
  try {
    // With a table that takes each event once, the cheap way through an outage: without the
    // database nothing can be stored, so the log is not read at all. What a read finds would
    // be thrown away, at every cycle, for as long as the outage lasts.
    auto unreachable = [&](const store::DbError& e) {
      metrics::count_db_error(auditlog_svm);
      logging::error(fmt::format(
          "- Processing error: the database cannot be reached, so nothing is read or stored: {}",
          logging::error_text(e.what())));
      record();
    };
    // With a plain table, or one never seen: the watermark cannot be fetched, and the ingest
    // goes on as with an empty table until the insert cannot connect either.
    auto watermark_unreachable = [&](const store::DbError& e) {
      metrics::count_db_error(auditlog_svm);
      logging::error(
          fmt::format("Database error fetching max time: {}", logging::error_text(e.what())));
    };
    bool exactly_once = false;
    bool reached = true;
    try {
      const store::TableFeatures& features = shared.features();
      exactly_once = features.exactly_once;
      every_event = features.event_data;
    } catch (const store::DbError& e) {
      bool known = shared.known_to_take_each_event_once();
      shared.close();
      if (known) return unreachable(e);
      watermark_unreachable(e);
      reached = false;
    }
    if (exactly_once) {
      bool mine = true;
      try {
        mine = shared.reads(entry);
      } catch (const store::DbError& e) {
        shared.close();
        return unreachable(e);
      }
      if (!mine) {
        logging::info("- Read by another collector of the fleet");
        return;
      }
      try {
        counts = ingest::run(shared.get(), {auditlog_svm, entry.log, log_path, entry.archives},
                             every_event, &shared.positions());
      } catch (...) {
        shared.close();
        throw;
      }
      // A batch that failed may have left the connection in a failed transaction.
      if (!counts.succeeded) shared.close();
      record();
      return;
    }
    // The watermark has a connection of its own, which ends before the file is read.
    std::optional<store::PgConnection> conn;
    try {
      if (reached) {
        conn.emplace(store::connect(config::get_db_params(), config::database_stall_timeout()));
      }
    } catch (const store::DbError& e) {
      watermark_unreachable(e);
    }
    ingest::run_plain(std::move(conn), {auditlog_svm, entry.log, log_path, {}}, every_event,
                      counts);
  } catch (const store::DbError& e) {
    metrics::count_db_error(auditlog_svm);
    logging::error(fmt::format("- Processing error: {}", logging::error_text(e.what())));
  } catch (const std::exception& e) {
    logging::error(fmt::format("- Processing error: {}", logging::error_text(e.what())));
  }
  record();
}

}  // namespace service
