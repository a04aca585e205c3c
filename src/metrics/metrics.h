// The service's metrics: what each SVM entry's ingest read, stored, skipped and refused, and
// how the cycles, the database and the mounts fare. Recording is always on (a few atomic
// additions); when config.json has "metrics": {"listen": "ADDRESS:PORT"}, a Listener serves
// them in the Prometheus text format at http://ADDRESS:PORT/metrics.
//
// Each SVM entry's series exist from the start (declare_svm): counters at 0, and gauges that
// are not known yet (no event stored, no success, no mount pass) at NaN. An alert then needs
// no absent(). The build's version is the label of svm_audit_build_info, whose value is 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_row.h"
#include "common/tally.h"
#include "config/config.h"

namespace prometheus {
class Exposer;
}

namespace metrics {

// What one ingest of one SVM entry's log came to.
struct IngestCounts {
  // What became of the events read and of their rows. The metrics count the expired rows
  // with the refused ones.
  events::Tally tally;
  // Of tally.stored, by event ID: the rows of each batch that stored every row it was handed
  // (the usual case). A batch that met events stored already or refused rows cannot tell
  // which of its rows it stored, and counts in tally.stored alone.
  std::map<std::string, std::uint64_t> stored_by_event_id;
  // The newest event time stored for the entry (by this ingest or before it), if known.
  std::optional<events::Timestamp> newest_time;
  // Watermark, read and insert all went through (refused rows do not count against it).
  bool succeeded = false;
  // Bytes of the entry's log files that the ingest read (auditlog::bytes_read_by_thread).
  std::uint64_t bytes_read = 0;
};

// Makes every series of `svm` (the entry's "auditlog_svm") that the calls below set, where
// it is not there yet: its counters at 0 (ingests of either result, events, rows, skips by
// reason, bytes read, database and mount errors), and its gauges at NaN (the newest stored
// event, the last success, mounted). A series that exists keeps its value.
void declare_svm(std::string_view svm);

// Reads config.json once, without logging, and declares the SVM of each entry that the
// processing run takes (config::valid_svm_entries); an unreadable file declares none.
void declare_configured_svms();

// Adds one ingest of `svm` (the entry's "auditlog_svm") to its counters; a succeeded one
// also sets the time of its last successful ingest to now.
void record_ingest(std::string_view svm, const IngestCounts& counts);

// Adds one to `into` for the event ID (its label) of each row.
void count_event_ids(std::map<std::string, std::uint64_t>& into,
                     const std::vector<events::EventRow>& rows);

// The label value under which an event ID is counted: the ID itself when it is a number of
// up to MAX_EVENT_ID_DIGITS digits among the first MAX_EVENT_ID_SERIES such IDs the process
// has counted; "other" for anything else, so that a hostile log cannot make series without
// end.
inline constexpr std::size_t MAX_EVENT_ID_DIGITS = 8;
inline constexpr std::size_t MAX_EVENT_ID_SERIES = 200;
std::string event_id_label(std::string_view event_id);

// The label of an error that belongs to no SVM entry (a check of the whole stored trail):
// the series svm="", which Prometheus stores as one without the label.
inline constexpr std::string_view NO_SVM = "";

// Database failures logged at ERROR (a watermark query, a connection or a whole batch), by
// the SVM whose work met them; a row that the table refuses is counted under rows refused
// instead.
void count_db_error(std::string_view svm);

// How many database failures count_db_error has counted since the process started.
std::uint64_t db_error_count();

// Mount attempts of `svm` that failed, and findmnt missing from the search path when it
// tested `svm`'s mount point.
void count_mount_error(std::string_view svm);

// What the mount pass found of `svm`: whether its share is mounted at the end of the pass
// (the gauge svm_audit_mounted, 1 or 0), and the mount errors it met (count_mount_error).
void record_mount(std::string_view svm, bool mounted, std::uint64_t errors);

// The outcome of the last check of `svm`'s stored trail (verify): the problems it found (0
// when intact), and when it ended.
void record_trail_check(std::string_view svm, std::uint64_t problems);

// The totals of one cycle, from the calls above since the previous record_cycle.
struct CycleSummary {
  std::uint64_t ingests = 0;
  std::uint64_t failed_ingests = 0;
  events::Tally tally;  // of every ingest
  std::uint64_t db_errors = 0;
  std::uint64_t mount_errors = 0;
  std::chrono::duration<double> duration{0};
};

// Records the duration of a service cycle and returns the cycle's totals.
CycleSummary record_cycle(std::chrono::steady_clock::duration duration);

// One line on a cycle, for systemd's STATUS: "Last cycle: 2 logs read, 150 rows stored, ...".
std::string describe(const CycleSummary& cycle);

// Every metric in the Prometheus text format, as /metrics serves it.
std::string scrape();

// The listen address of config.json's "metrics" member: nullopt when the member is absent
// or null. Throws std::invalid_argument, naming the member at fault, when:
// - it is not an object;
// - its "listen" is not "HOST:PORT", "[IPv6]:PORT" or "PORT" with a port from 1 to 65535.
std::optional<std::string> listen_address(const config::Json& top);

// The HTTP listener that serves scrape() at /metrics, on its own threads, while it lives.
class Listener {
 public:
  // Listens on `address` (as listen_address gives it). Throws std::runtime_error when the
  // address cannot be bound (a port in use, an address not on this host).
  explicit Listener(const std::string& address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port actually bound (useful with port 0 in tests).
  int port() const;

 private:
  std::unique_ptr<prometheus::Exposer> exposer_;
};

// Reads config.json once, without logging, and starts the listener that its "metrics" member
// asks for.
// - On success: INFO "Metrics served on ADDRESS at /metrics".
// - No such member, or no readable file: nullptr with no line. The cycle reports that file.
// - The member is wrong: nullptr with ERROR "Metrics listener not started: {e}".
// - The address cannot be bound: nullptr with ERROR "Metrics listener not started on
//   ADDRESS: {e}".
// The service goes on either way.
std::unique_ptr<Listener> start_from_config();

}  // namespace metrics
