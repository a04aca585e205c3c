/*
 * Turns what the service does into Prometheus series and, alongside them, plain totals for the
 * current cycle. One Registry, made on first use, holds both: the recording functions update
 * labelled series and, for ingests, database errors and mounts, also add to `cycle`, which
 * record_cycle takes and empties. Declaring an SVM first makes its series visible at 0 or NaN;
 * recording without it still works, since adding a label set that exists returns its series and a
 * new one creates it. A Listener shares the same registry with its HTTP threads, so the series may
 * be read at any moment, while `cycle` has no lock and must stay on one thread.
 */
#include "metrics/metrics.h"

#include <arpa/inet.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/interrupt.h"
#include "common/log.h"

namespace metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// Keeps the fraction of a second, as gauges hold doubles: a time 1500 ms after the epoch gives
// 1.5.
double seconds_since_epoch(events::Timestamp t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Every family in one registry, made on first use; prometheus-cpp makes each call below
// safe against the listener's threads reading at the same time.
struct Registry {
  // Must stay the first member: members are initialised in the order they are declared, and each
  // family below registers itself in *registry.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

  // This and the families below are references to objects that the registry owns, so they stay
  // valid just as long as it does.
  prometheus::Family<prometheus::Counter>& events_read =
      BuildCounter()
          .Name("svm_audit_events_read_total")
          .Help("Event elements read from the SVM's audit log, at every cycle")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& rows_stored = BuildCounter()
                                                             .Name("svm_audit_rows_stored_total")
                                                             .Help("Rows stored in audit_events")
                                                             .Register(*registry);
  prometheus::Family<prometheus::Counter>& events_stored =
      BuildCounter()
          .Name("svm_audit_events_stored_total")
          .Help(
              "Rows stored in audit_events, by event ID, of the batches that stored every row "
              "handed to them")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& events_skipped =
      BuildCounter()
          .Name("svm_audit_events_skipped_total")
          .Help(
              "Events not stored, by reason: older (not later than the watermark), "
              "unmapped_id, stream_object, bad_timestamp, incomplete")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& rows_refused =
      BuildCounter()
          .Name("svm_audit_rows_refused_total")
          .Help("Rows that audit_events refused (a value or a constraint), logged one by one")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& ingests =
      BuildCounter()
          .Name("svm_audit_ingests_total")
          .Help("Ingests of the SVM's audit log, by result: ok or failed")
          .Register(*registry);
  prometheus::Family<prometheus::Gauge>& newest_event =
      BuildGauge()
          .Name("svm_audit_newest_event_timestamp_seconds")
          .Help("Time of the newest event stored for the SVM (Unix time)")
          .Register(*registry);
  prometheus::Family<prometheus::Gauge>& last_ingest =
      BuildGauge()
          .Name("svm_audit_last_success_timestamp_seconds")
          .Help("When the last successful ingest of the SVM's log ended (Unix time)")
          .Register(*registry);
  // Has no labels, so the one series is made here and kept directly instead of its family. The
  // bounds are inclusive, in seconds, and must ascend. Exposed buckets are cumulative: a cycle of
  // 3 s counts under 5 and under every larger bound.
  prometheus::Histogram& cycle_duration =
      BuildHistogram()
          .Name("svm_audit_cycle_duration_seconds")
          .Help("Duration of a service cycle: the mount pass and the processing run")
          .Register(*registry)
          .Add({}, prometheus::Histogram::BucketBoundaries{0.01, 0.05, 0.1, 0.5, 1, 2.5, 5, 10, 30,
                                                           60, 300});
  prometheus::Family<prometheus::Counter>& db_errors =
      BuildCounter()
          .Name("svm_audit_database_errors_total")
          .Help("Database failures logged at ERROR, by SVM (svm=\"\": a check of the whole trail)")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& mount_errors =
      BuildCounter()
          .Name("svm_audit_mount_errors_total")
          .Help("Failed mount attempts, and findmnt missing, by SVM")
          .Register(*registry);
  prometheus::Family<prometheus::Gauge>& mounted =
      BuildGauge()
          .Name("svm_audit_mounted")
          .Help(
              "Whether the SVM's share was mounted at the last mount pass (1 or 0; NaN before it)")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& bytes_read =
      BuildCounter()
          .Name("svm_audit_bytes_read_total")
          .Help("Bytes read from the SVM's audit log files")
          .Register(*registry);
  prometheus::Gauge& build_info = BuildGauge()
                                      .Name("svm_audit_build_info")
                                      .Help("The version of the running service, as a label")
                                      .Register(*registry)
                                      .Add({{"version", SVMAC_VERSION}});

  prometheus::Family<prometheus::Gauge>& trail_breaks =
      BuildGauge()
          .Name("svm_audit_trail_breaks")
          .Help(
              "Problems that the last check of the SVM's stored trail found: rows changed, "
              "removed or added behind the service's back (0: intact)")
          .Register(*registry);
  prometheus::Family<prometheus::Gauge>& trail_checked =
      BuildGauge()
          .Name("svm_audit_trail_checked_timestamp_seconds")
          .Help("When the last check of the SVM's stored trail ended (Unix time)")
          .Register(*registry);

  // The running totals of the current cycle; only the cycle's thread touches them.
  CycleSummary cycle;
  // Every database error counted, whatever its SVM.
  std::atomic<std::uint64_t> db_error_total{0};

  // The body runs after all members are initialised, including those declared below it, so the
  // families can be used here.
  Registry() {
    build_info.Set(1);
    // The database errors of no SVM (a check of the whole trail) exist from the start too.
    db_errors.Add({{"svm", std::string(NO_SVM)}});
  }
  // The event IDs that have a series of their own.
  std::mutex event_ids_mutex;
  // IDs are added and never removed, up to MAX_EVENT_ID_SERIES. std::less<> lets a string_view be
  // looked up without building a string.
  std::set<std::string, std::less<>> event_ids;
};

// A static local is initialised once even when several threads come first together, and no other
// file's static initialisation can find it unmade.
Registry& registry() {
  static Registry r;
  return r;
}

// The count becomes a double, which holds whole numbers exactly up to 2^53.
void add(prometheus::Family<prometheus::Counter>& family, const prometheus::Labels& labels,
         std::uint64_t n) {
  // Add() also makes the series, so that a zero shows up as 0 rather than not at all.
  family.Add(labels).Increment(static_cast<double>(n));
}

// A connection holds one of the listener's threads until its request has come in whole. A
// few idle or slow clients must leave threads for a scrape. None may hold one for long: a
// scraper sends its request at once.
constexpr const char* LISTENER_THREADS = "8";
// Text, like the thread count, because the exposer takes its options as a list of strings.
constexpr const char* REQUEST_TIMEOUT_MS = "1000";

// Takes digits alone, without sign or space. The limit of five characters keeps the sum at 99999
// or less, so `port` cannot overflow before the range test: "65536" is refused there, as is "0",
// while "00080" passes as 80.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  int port = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    port = port * 10 + (ch - '0');
  }
  return port >= 1 && port <= 65535;
}

// True for "PORT", "A.B.C.D:PORT" and "[IPv6]:PORT", the forms the listener takes.
bool is_listen_address(const std::string& text) {
  // The last colon parts host from port, since an IPv6 host has colons of its own: "[::1]:9464"
  // gives "[::1]" and "9464". Without brackets, "::1" leaves the host ":", which fails as IPv4.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return is_port(text);
  if (!is_port(std::string_view(text).substr(colon + 1))) return false;
  std::string host = text.substr(0, colon);
  // Room for an IPv6 address, the larger of the two results. The bytes are not used; only whether
  // inet_pton could parse the text counts.
  unsigned char address[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), address) == 1;
  }
  // Only a dotted IPv4 address passes here. A host name such as "localhost" and the empty host of
  // ":9464" are both refused.
  return inet_pton(AF_INET, host.c_str(), address) == 1;
}

}  // namespace

// Adds the counts whether or not the ingest succeeded, so a failed one still shows what it read
// and stored before it ended.
void record_ingest(std::string_view svm, const IngestCounts& c) {
  Registry& r = registry();
  const std::string name(svm);
  const prometheus::Labels labels{{"svm", name}};
  const events::Tally& t = c.tally;
  add(r.events_read, labels, t.events);
  add(r.bytes_read, labels, c.bytes_read);
  add(r.rows_stored, labels, t.stored);
  add(r.rows_refused, labels, t.refused + t.expired);
  // These reasons must match the ones declare_svm uses. A reason spelt differently there would
  // leave a declared series at 0 and start a second one here.
  const std::pair<const char*, std::uint64_t> skips[] = {{"older", t.skipped_older},
                                                         {"unmapped_id", t.skipped_unmapped},
                                                         {"stream_object", t.skipped_stream},
                                                         {"bad_timestamp", t.skipped_bad_time},
                                                         {"incomplete", t.skipped_incomplete}};
  for (const auto& [reason, n] : skips)
    add(r.events_skipped, {{"svm", name}, {"reason", reason}}, n);
  // The keys become label values as they are. The bound on their number comes from event_id_label,
  // through which count_event_ids makes them, so a map filled another way would bypass it.
  for (const auto& [event_id, n] : c.stored_by_event_id) {
    add(r.events_stored, {{"svm", name}, {"event_id", event_id}}, n);
  }
  add(r.ingests, {{"svm", name}, {"result", c.succeeded ? "ok" : "failed"}}, 1);
  // Set even after a failed ingest when a time is known. Without one, the gauge keeps its earlier
  // value.
  if (c.newest_time) r.newest_event.Add(labels).Set(seconds_since_epoch(*c.newest_time));
  if (c.succeeded) r.last_ingest.Add(labels).SetToCurrentTime();

  // The same ingest goes into the cycle's totals; `ingests` counts the failed ones too.
  ++r.cycle.ingests;
  if (!c.succeeded) ++r.cycle.failed_ingests;
  r.cycle.tally += t;
}

// Compares IDs as text, so "4663" and "04663" are two labels, while "0x12" and an empty ID become
// "other". The set is shared by all SVMs: an ID first met in one SVM's log takes a place for every
// one of them.
std::string event_id_label(std::string_view event_id) {
  const std::string other = "other";
  if (event_id.empty() || event_id.size() > MAX_EVENT_ID_DIGITS ||
      event_id.find_first_not_of("0123456789") != std::string_view::npos) {
    return other;
  }
  Registry& r = registry();
  // Held from the lookup to the insertion, so that two threads cannot both take the last free
  // place.
  std::lock_guard lock(r.event_ids_mutex);
  // Looked up before the limit is tested, so a known ID keeps its own label once the set is full.
  // With 200 IDs held, a new one becomes "other" and is not added.
  if (r.event_ids.find(event_id) != r.event_ids.end()) return std::string(event_id);
  if (r.event_ids.size() >= MAX_EVENT_ID_SERIES) return other;
  return *r.event_ids.emplace(event_id).first;
}

// Adds to what `into` already holds, so one map can gather several batches.
void count_event_ids(std::map<std::string, std::uint64_t>& into,
                     const std::vector<events::EventRow>& rows) {
  for (const auto& row : rows) {
    // std::get_if gives null both for a null pointer and for a value that is not a string. Such a
    // row is counted as "other" through the empty view below.
    const auto* id = std::get_if<std::string>(events::find(row, "event_id"));
    ++into[event_id_label(id != nullptr ? *id : std::string_view())];
  }
}

// Can be called again for the same SVM without harm. Series by event ID are not made here, as the
// IDs are not known beforehand, nor are the two trail gauges, which appear with the first
// record_trail_check.
void declare_svm(std::string_view svm) {
  Registry& r = registry();
  const std::string name(svm);
  const prometheus::Labels labels{{"svm", name}};
  for (auto* family : {&r.events_read, &r.bytes_read, &r.rows_stored, &r.rows_refused, &r.db_errors,
                       &r.mount_errors}) {
    family->Add(labels);
  }
  for (const char* reason :
       {"older", "unmapped_id", "stream_object", "bad_timestamp", "incomplete"}) {
    r.events_skipped.Add({{"svm", name}, {"reason", reason}});
  }
  for (const char* result : {"ok", "failed"}) r.ingests.Add({{"svm", name}, {"result", result}});
  // Not known until an ingest or a mount pass tells.
  for (auto* family : {&r.newest_event, &r.last_ingest, &r.mounted}) {
    // Has() is needed because Set() would otherwise replace a known value with NaN when the SVM is
    // declared again.
    if (!family->Has(labels)) family->Add(labels).Set(std::nan(""));
  }
}

void declare_configured_svms() {
  std::string ignored;  // a broken file is the first cycle's to report
  std::optional<config::Json> top = config::read_config(ignored);
  // Nothing is declared then; each series appears when a recording function first touches it.
  if (!top) return;
  for (const config::SvmEntry& entry :
       config::valid_svm_entries(*top, config::EntryUse::processing)) {
    declare_svm(entry.svm);
  }
}

// Counts the failure in three places: the SVM's series, the total since the process started, and
// the cycle's total, which record_cycle resets.
void count_db_error(std::string_view svm) {
  Registry& r = registry();
  r.db_errors.Add({{"svm", std::string(svm)}}).Increment();
  ++r.db_error_total;
  ++r.cycle.db_errors;
}

std::uint64_t db_error_count() { return registry().db_error_total; }

// record_mount adds its `errors` to the same series and cycle total, so an error reported through
// both would count twice.
void count_mount_error(std::string_view svm) {
  Registry& r = registry();
  r.mount_errors.Add({{"svm", std::string(svm)}}).Increment();
  ++r.cycle.mount_errors;
}

// `mounted` replaces the gauge's last value, while `errors` is added to what was counted before.
void record_mount(std::string_view svm, bool mounted, std::uint64_t errors) {
  Registry& r = registry();
  const prometheus::Labels labels{{"svm", std::string(svm)}};
  r.mounted.Add(labels).Set(mounted ? 1 : 0);
  add(r.mount_errors, labels, errors);
  r.cycle.mount_errors += errors;
}

// Both gauges are replaced at each check, so the count of problems does not add up over checks and
// falls back to 0 after an intact one.
void record_trail_check(std::string_view svm, std::uint64_t problems) {
  Registry& r = registry();
  const prometheus::Labels labels{{"svm", std::string(svm)}};
  r.trail_breaks.Add(labels).Set(static_cast<double>(problems));
  r.trail_checked.Add(labels).Set(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

CycleSummary record_cycle(std::chrono::steady_clock::duration duration) {
  Registry& r = registry();
  // Takes the totals and leaves a zeroed summary in one step, so whatever is recorded after this
  // belongs to the next cycle.
  CycleSummary done = std::exchange(r.cycle, CycleSummary{});
  // Converts the clock's ticks to seconds as a double: 2500 ms becomes 2.5, which the histogram
  // counts under its bound 2.5.
  done.duration = duration;
  r.cycle_duration.Observe(done.duration.count());
  return done;
}

// Refused and expired rows are shown as one number, as in the metrics. The duration is rounded to
// a tenth: 2.34 becomes "2.3 s".
std::string describe(const CycleSummary& c) {
  return fmt::format(
      "Last cycle: {} logs read ({} failed), {} rows stored, {} refused, {} database errors, {} "
      "mount errors, {:.1f} s",
      c.ingests, c.failed_ingests, c.tally.stored, c.tally.refused + c.tally.expired, c.db_errors,
      c.mount_errors, c.duration.count());
}

// Collects the current values at each call. The listener does not come through here; its exposer
// collects from the same registry.
std::string scrape() {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, registry().registry->Collect());
  return out.str();
}

std::optional<std::string> listen_address(const config::Json& top) {
  if (!top.is_object()) return std::nullopt;
  auto it = top.find("metrics");
  if (it == top.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) {
    throw std::invalid_argument(
        fmt::format("\"metrics\" must be an object such as {{\"listen\": \"127.0.0.1:9464\"}}, "
                    "not {}",
                    it->type_name()));
  }
  auto listen = it->find("listen");
  // The order matters: the end iterator must not be dereferenced, and get_ref throws a JSON type
  // error of its own unless the value is a string.
  if (listen == it->end() || !listen->is_string() ||
      !is_listen_address(listen->get_ref<const std::string&>())) {
    throw std::invalid_argument(fmt::format(
        "\"metrics.listen\" must be \"ADDRESS:PORT\" (an IPv4 address or an IPv6 one in "
        "brackets) or \"PORT\", not {}",
        listen == it->end() ? "missing" : config::render_entry(*listen)));
  }
  return listen->get<std::string>();
}

Listener::Listener(const std::string& address) {
  {
    // The listener's threads (all made here) must leave SIGINT to the main thread.
    interrupt::BlockedSignals blocked;
    // New threads inherit the signal mask of the thread that makes them, so the exposer has to be
    // built while `blocked` lives. The inner block ends that straight afterwards.
    exposer_ = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", address, "num_threads", LISTENER_THREADS,
                                 "request_timeout_ms", REQUEST_TIMEOUT_MS});
  }
  // The exposer keeps only a weak pointer; the static Registry is what keeps the series alive.
  exposer_->RegisterCollectable(registry().registry);
}

// Defined here because destroying the unique_ptr needs the complete Exposer type, which the header
// only declares.
Listener::~Listener() = default;

// Asks the running server, so a listener made with port 0 reports the port the system chose. The
// constructor does not check its address, which is why 0 works there although listen_address
// refuses it. Gives 0 when no port is listed.
int Listener::port() const {
  auto ports = exposer_->GetListeningPorts();
  return ports.empty() ? 0 : ports.front();
}

// Failures are caught in two steps, so that the log tells a wrong setting from an address that
// could not be served. The caller owns the listener, and serving stops when it is destroyed.
std::unique_ptr<Listener> start_from_config() {
  std::string ignored;  // a broken file is the first cycle's to report
  std::optional<config::Json> top = config::read_config(ignored);
  if (!top) return nullptr;
  std::optional<std::string> address;
  try {
    address = listen_address(*top);
  } catch (const std::invalid_argument& e) {
    logging::error(fmt::format("Metrics listener not started: {}", e.what()));
    return nullptr;
  }
  if (!address) return nullptr;
  try {
    auto listener = std::make_unique<Listener>(*address);
    logging::info(fmt::format("Metrics served on {} at /metrics", *address));
    return listener;
  } catch (const std::exception& e) {
    logging::error(fmt::format("Metrics listener not started on {}: {}", *address, e.what()));
    return nullptr;
  }
}

}  // namespace metrics
