#include "service/cycle.h"

#include <date/date.h>

#include <optional>

#include "auditlog/event_processors.h"
#include "auditlog/reader.h"
#include "common/log.h"
#include "common/paths.h"
#include "mounts/mounts.h"
#include "store/store.h"

namespace service {
namespace {

std::string format_watermark(events::Timestamp t) {
  return date::format("%Y-%m-%d %H:%M:%S", std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

void start_up(JobRunner& jobs) {
  run_service_cycle();
  jobs.every(std::chrono::minutes(5), "scheduled_mount_check", mounts::scheduled_mount_check);
  jobs.every(std::chrono::seconds(10), "run_service_cycle", run_service_cycle);
}

void run_service_cycle() {
  try {
    mounts::scheduled_mount_check();
    run_processing_for_all_rows();
  } catch (const std::exception& e) {
    logging::error(fmt::format("Error in service cycle: {}", e.what()));
  }
}

void run_processing_for_all_rows() { run_processing_for_all_rows(process_log_entry); }

void run_processing_for_all_rows(const Ingest& ingest) {
  logging::info(logging::SEPARATOR);
  logging::info("[TASK] Starting scheduled processing run...");
  config::Json svms = config::load_svm_entries();
  if (svms.empty()) {
    logging::info("No configurations found to process");
    return;
  }
  logging::info(fmt::format("- Found {} configurations to process", svms.size()));

  for (const config::Json& item : svms) {
    auto entry = config::read_svm_entry(item, config::EntryUse::processing);
    if (!entry) continue;
    const std::string& svm_name = entry->svm;
    const std::string& log_name = entry->log;
    std::string mount_point = mounts::mount_point_for(svm_name);
    std::string log_path = paths::path_join(mount_point, log_name);
    logging::info(fmt::format("[PROCESS] SVM: {}, Log: {}", svm_name, log_path));

    if (!mounts::is_mount_point_mounted(mount_point)) {
      logging::warning(fmt::format("Mount point {} is not mounted", mount_point));
      continue;
    }
    if (!paths::path_exists(log_path)) {
      logging::warning(fmt::format("Log file {} does not exist", log_path));
      continue;
    }
    try {
      ingest(svm_name, log_name);
    } catch (const std::exception& e) {
      logging::error(fmt::format("Error processing log for {}: {}", log_path, e.what()));
    }
  }
}

void process_log_entry(const std::string& auditlog_svm, const std::string& auditlog_log) {
  auditlog::EventProcessor processor;
  std::string log_path = paths::path_join(mounts::mount_point_for(auditlog_svm), auditlog_log);
  // Closed on every path, an interrupt included, before its batch is committed.
  std::optional<store::PgConnection> conn;
  try {
    std::optional<events::Timestamp> watermark = store::fetch_database_time(auditlog_svm);
    if (watermark) {
      logging::info(fmt::format("- Last event: {}", format_watermark(*watermark)));
    } else {
      logging::info("- No previous events found in database");
    }
    auto rows = auditlog::process_xml_data(log_path, auditlog::NAMESPACE, processor, watermark);
    if (!rows.empty()) {
      conn.emplace(store::connect(config::get_db_params()));
      int count = store::insert_data_to_database(*conn, rows, auditlog_svm);
      if (count > 0) logging::info(fmt::format("- Inserted {} events", count));
    }
  } catch (const std::exception& e) {
    logging::error(fmt::format("- Processing error: {}", e.what()));
  }
}

}  // namespace service
