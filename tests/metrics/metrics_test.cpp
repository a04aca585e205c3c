// The metrics: the listen address in config.json, the listener, and the values that the
// service binary serves after a cycle against a real PostgreSQL.
#include "metrics/metrics.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <regex>
#include <set>
#include <thread>

#include "support/build_paths.h"
#include "support/db.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using config::Json;

namespace {

// Default namespace of the logs written below, so the unprefixed elements that event() builds
// belong to it.
constexpr const char* URI = "http://www.netapp.com/schemas/ONTAP/2007/AuditLog";

// The value of the series `name{labels}` in a scrape, or nullopt when it is not there.
std::optional<double> series(const std::string& scrape, const std::string& name_and_labels) {
  // The space added to the name makes the match end where the labels end, so a longer name with
  // the same start is not taken. Labels are compared as text: callers must spell them in the order
  // of the scrape, such as reason before svm.
  for (const auto& line : split_lines(scrape)) {
    if (line.rfind(name_and_labels + " ", 0) == 0) {
      // std::stod also reads "NaN", so a series that is present without a known value comes back
      // as NaN, which callers can tell from the nullopt of a missing series.
      return std::stod(line.substr(name_and_labels.size() + 1));
    }
  }
  return std::nullopt;
}

// A listening socket on 127.0.0.1, holding its port while it lives.
class BusyPort {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one at bind, and
  // getsockname then reads back which it was. The socket has to listen as well: on Linux a bound
  // port that is not listening can still be shared by sockets that set SO_REUSEADDR.
  BusyPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The calls depend on each other and run from left to right; the first that fails stops the
    // chain and leads to the throw, so a constructed BusyPort has a real port number.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
    port_ = ntohs(address.sin_port);
  }
  // Closing the socket gives the port back, so the object must outlive whatever is expected to
  // find the port taken.
  ~BusyPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// One event of an ONTAP audit log: a file access (4663) unless `id` says otherwise.
std::string event(const std::string& id, const std::string& time, const std::string& object,
                  const std::string& object_type = "File", bool with_data = true) {
  // The arguments go into the XML unescaped, so a caller can pass markup: the id "x&#10;1" reaches
  // the parser as x, a newline and 1. Attributes use single quotes, which therefore must not occur
  // in time.
  std::string data =
      "<EventData><Data Name='SubjectUserName'>alice</Data>"
      "<Data Name='ObjectType'>" +
      object_type + "</Data><Data Name='ObjectName'>" + object + "</Data></EventData>";
  // Without with_data the whole EventData element is left out, not merely emptied, which gives an
  // event that has a valid System part and nothing else.
  return "<Event><System><EventID>" + id + "</EventID><TimeCreated SystemTime='" + time +
         "'/><Computer>cluster/svm1</Computer></System>" + (with_data ? data : "") + "</Event>";
}

}  // namespace

TEST(MetricsListenAddress, AcceptsTheListenerFormsAndNamesTheFaultyMember) {
  struct Case {
    const char* config;
    std::optional<std::string> want;  // nullopt: no listener
    const char* error;                // part of the error, or nullptr
  };
  // The port cases sit on both sides of the limits: 65535 is accepted, 0 and 65536 are not.
  // "::1:9464" is refused because without brackets it reads as an IPv6 address in itself, with no
  // port to split off. A host name is refused too, since the address must be numeric.
  const Case cases[] = {
      {R"({"svms": []})", std::nullopt, nullptr},
      {R"({"metrics": null})", std::nullopt, nullptr},
      {R"({"metrics": {"listen": "127.0.0.1:9464"}})", "127.0.0.1:9464", nullptr},
      {R"({"metrics": {"listen": "9464"}})", "9464", nullptr},
      {R"({"metrics": {"listen": "[::1]:9464"}})", "[::1]:9464", nullptr},
      {R"({"metrics": {"listen": "0.0.0.0:65535"}})", "0.0.0.0:65535", nullptr},
      {R"({"metrics": "127.0.0.1:9464"})", std::nullopt, "\"metrics\" must be an object"},
      {R"({"metrics": {}})", std::nullopt, "\"metrics.listen\" must be"},
      {R"({"metrics": {"listen": 9464}})", std::nullopt, "not 9464"},
      {R"({"metrics": {"listen": "localhost:9464"}})", std::nullopt, "not \"localhost:9464\""},
      {R"({"metrics": {"listen": "127.0.0.1:0"}})", std::nullopt, "\"metrics.listen\""},
      {R"({"metrics": {"listen": "127.0.0.1:65536"}})", std::nullopt, "\"metrics.listen\""},
      {R"({"metrics": {"listen": "::1:9464"}})", std::nullopt, "\"metrics.listen\""},
      {R"({"metrics": {"listen": "127.0.0.1:94s"}})", std::nullopt, "\"metrics.listen\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Json top = Json::parse(c.config);
    // A null error marks a configuration that must be accepted, and that includes the two where no
    // listener is wanted and the result is nullopt.
    if (c.error == nullptr) {
      EXPECT_EQ(metrics::listen_address(top), c.want);
      continue;
    }
    try {
      metrics::listen_address(top);
      // Reached only when no exception came. An exception of another type is not caught below and
      // fails the test as well, so the error type is part of what is checked.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(MetricsListener, ServesTheMetricsAndRefusesABusyPort) {
  // Counted before there is a listener: the counters belong to the process and not to the
  // Listener, which serves what has been collected by then.
  metrics::count_mount_error("svm-listener");
  {
    metrics::Listener listener("127.0.0.1:" + std::to_string(free_port()));
    std::string body = http_get(listener.port(), "/metrics");
    EXPECT_NE(body.find("# TYPE svm_audit_mount_errors_total counter"), std::string::npos) << body;
    // At least 1 and not exactly 1, because the counter lives as long as the process and would go
    // on rising if the test were repeated in it.
    EXPECT_GE(series(body, "svm_audit_mount_errors_total{svm=\"svm-listener\"}").value_or(0), 1.0)
        << body;
  }
  BusyPort busy;
  // BusyPort still listens here, so the bind inside the constructor has to fail, and the failure
  // must come out as an exception instead of a listener that serves nothing.
  EXPECT_THROW(metrics::Listener("127.0.0.1:" + std::to_string(busy.port())), std::runtime_error);
}

class MetricsEndToEnd : public ::testing::Test {
 protected:
  TempDir work_;
  FakeBin bin_;

  void SetUp() override {
    // findmnt succeeding makes the plain directory svm1 pass for a mounted share. Should the
    // service try to mount all the same, the fake mount fails with 32 and the expected mount error
    // count of 0 is missed.
    bin_.add("findmnt", "exit 0");
    bin_.add("mount", "exit 32");
  }

  // Must run before the service is started in work_. The database is a parameter so that a test
  // can pass an empty object when it needs no tables.
  void write_config(const Json& database, int port) {
    Json entry = {{"auditlog_svm", (work_ / "svm1").string()},
                  {"auditlog_mount", "filer:/svm1"},
                  {"auditlog_log", "audit.xml"}};
    write_file(work_ / "config.json",
               Json{{"database", database},
                    {"svms", Json::array({entry})},
                    {"metrics", {{"listen", "127.0.0.1:" + std::to_string(port)}}}}
                   .dump());
  }
};

TEST_F(MetricsEndToEnd, ValuesAfterOneCycleWithStoredSkippedAndRefusedEvents) {
  TestDatabase db;
  // An untagged row bounds the watermark of every entry; a constraint refuses one row. Without
  // event_data (a table of the release before it) an unmapped ID is skipped.
  db.query(
      "ALTER TABLE audit_events DROP COLUMN event_data;"

      "INSERT INTO audit_events (event_id, time_created) VALUES ('4663', '2026-01-01 12:00:00Z');"
      "ALTER TABLE audit_events ADD CONSTRAINT no_refuse CHECK (object_name NOT LIKE 'refuse%')");
  fs::create_directories(work_ / "svm1");
  // The row inserted above puts the watermark at 12:00:00, so 11:00 and 11:30 are older. Of the
  // ten events 3 are stored, 1 is refused by the constraint and 2 are older, while the unmapped
  // ID, the stream object, the bad timestamp and the missing EventData take one each: 3 + 1 + 2 +
  // 4 = 10.
  write_file(work_ / "svm1" / "audit.xml",
             std::string("<?xml version='1.0'?><Events xmlns='") + URI + "'>" +
                 event("4663", "2026-01-01T11:00:00Z", "old-1") +           // older
                 event("4663", "2026-01-01T11:30:00Z", "old-2") +           // older
                 event("4663", "2026-01-01T12:00:01Z", "ok-1") +            // stored
                 event("4624", "2026-01-01T12:00:02Z", "") +                // stored
                 event("4663", "2026-01-01T12:00:03Z", "refuse-me") +       // refused
                 event("4663", "2026-01-01T12:00:04.5Z", "ok-2") +          // stored, newest
                 event("5145", "2026-01-01T12:00:05Z", "x") +               // unmapped ID
                 event("4663", "2026-01-01T12:00:06Z", "s", "Stream") +     // stream object
                 event("4663", "noon", "t") +                               // bad timestamp
                 event("4663", "2026-01-01T12:00:07Z", "y", "File", false)  // no EventData
                 + "</Events>");
  int port = free_port();
  write_config(db.config_json(), port);
  // Taken before the service starts, so it is a lower bound for the time of the first successful
  // ingest.
  auto started = std::chrono::system_clock::now();

  ServiceProcess svc(work_.path());
  ASSERT_TRUE(svc.wait_for_output("- Inserted 3 events", 30s)) << svc.out();
  std::string body;
  // Up to 100 tries, 20 ms apart, give the cycle about two seconds to end. If it does not, the
  // last scrape is kept and the table below reports what is missing.
  for (int i = 0; i < 100; ++i) {  // the cycle ends just after its last line
    body = http_get(port, "/metrics");
    if (series(body, "svm_audit_cycle_duration_seconds_count") == 1.0) break;
    std::this_thread::sleep_for(20ms);
  }
  // The scrape has to come first: the endpoint goes away with the service, and the checks below
  // work on the saved body.
  svc.signal(SIGINT);
  ASSERT_EQ(svc.wait(10s), 0);

  const std::string svm = "svm=\"" + (work_ / "svm1").string() + "\"";
  // The newest event is 2026-01-01 12:00:04.5 UTC: midnight is 1767225600, and 43204.5 seconds
  // later is 1767268804.5. The events at 12:00:05 to 12:00:07 are skipped and so must not move it.
  // The zeros check that the error series exist, since a missing series would give nullopt.
  const std::pair<std::string, double> want[] = {
      {"svm_audit_events_read_total{" + svm + "}", 10},
      {"svm_audit_rows_stored_total{" + svm + "}", 3},
      {"svm_audit_rows_refused_total{" + svm + "}", 1},
      {"svm_audit_events_skipped_total{reason=\"older\"," + svm + "}", 2},
      {"svm_audit_events_skipped_total{reason=\"unmapped_id\"," + svm + "}", 1},
      {"svm_audit_events_skipped_total{reason=\"stream_object\"," + svm + "}", 1},
      {"svm_audit_events_skipped_total{reason=\"bad_timestamp\"," + svm + "}", 1},
      {"svm_audit_events_skipped_total{reason=\"incomplete\"," + svm + "}", 1},
      {"svm_audit_ingests_total{result=\"ok\"," + svm + "}", 1},
      {"svm_audit_newest_event_timestamp_seconds{" + svm + "}", 1767268804.5},
      {"svm_audit_cycle_duration_seconds_count", 1},
      {"svm_audit_database_errors_total{" + svm + "}", 0},
      {"svm_audit_database_errors_total{svm=\"\"}", 0},
      {"svm_audit_mount_errors_total{" + svm + "}", 0},
  };
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(series(body, name), value) << body;
  }
  auto last = series(body, "svm_audit_last_success_timestamp_seconds{" + svm + "}");
  ASSERT_TRUE(last.has_value()) << body;
  double since = std::chrono::duration<double>(started.time_since_epoch()).count();
  // The second of slack lets a timestamp that was cut to whole seconds pass.
  EXPECT_GE(*last, since - 1);
  EXPECT_LE(*last, since + 60);
  // The untagged row inserted by the test plus the three stored events; the refused one left
  // nothing behind.
  EXPECT_EQ(*db.query("SELECT count(*) FROM audit_events")[0][0], "4");
}

TEST_F(MetricsEndToEnd, PortInUseIsAnErrorAndTheServiceRunsOn) {
  BusyPort busy;
  // The port is held before the configuration names it, so the listener cannot start however early
  // the service tries.
  write_config(Json::object(), busy.port());
  ServiceProcess svc(work_.path());
  // This line comes from the scheduler, so seeing it shows that the service went on past the
  // failed listener.
  ASSERT_TRUE(svc.wait_for_output("[TASK] Starting scheduled processing run...", 30s)) << svc.out();
  svc.signal(SIGINT);
  ASSERT_EQ(svc.wait(10s), 0);
  const std::string error =
      fmt::format("ERROR - Metrics listener not started on 127.0.0.1:{}: ", busy.port());
  auto lines = strip_timestamps(svc.out());
  // Guards the two indexed lines below, which would be out of range if the service had printed
  // less.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO - --- Audit Log Processor Service Starting ---");
  // Only the start is compared, because the text after the colon is the reason for the failure and
  // is not fixed here.
  EXPECT_EQ(lines[1].rfind(error, 0), 0u) << svc.out();
  EXPECT_NE(read_file(work_ / "varn_logging.log").find(error), std::string::npos);
  EXPECT_EQ(svc.err(), "");  // nothing from the HTTP library on its own
}

TEST_F(MetricsEndToEnd, StoredEventsAreCountedByEventId) {
  TestDatabase db;  // the shipped schema: every event ID is stored
  fs::create_directories(work_ / "svm1");
  // Five events, two of them with the same ID. The last has an ID that is no number, yet its row
  // is stored like the others; just its label falls back to "other".
  write_file(
      work_ / "svm1" / "audit.xml",
      std::string("<?xml version='1.0'?><Events xmlns='") + URI + "'>" +
          event("4663", "2026-01-01T12:00:01Z", "a") + event("4663", "2026-01-01T12:00:02Z", "b") +
          event("9999", "2026-01-01T12:00:03Z", "c") + event("5145", "2026-01-01T12:00:04Z", "d") +
          event("x&#10;1", "2026-01-01T12:00:05Z", "e") +  // no number: "other"
          "</Events>");
  int port = free_port();
  write_config(db.config_json(), port);
  ServiceProcess svc(work_.path());
  ASSERT_TRUE(svc.wait_for_output("- Inserted 5 events", 30s)) << svc.out();
  std::string body;
  for (int i = 0; i < 100; ++i) {  // the cycle ends just after its last line
    body = http_get(port, "/metrics");
    if (series(body, "svm_audit_cycle_duration_seconds_count") == 1.0) break;
    std::this_thread::sleep_for(20ms);
  }
  svc.signal(SIGINT);
  ASSERT_EQ(svc.wait(10s), 0);

  const std::string svm = "svm=\"" + (work_ / "svm1").string() + "\"";
  // The counts by event ID add up to the rows stored: 2 + 1 + 1 + 1 = 5. Event 5145, skipped as
  // unmapped when the event_data column is absent, is stored here, hence the 0 for unmapped_id.
  const std::pair<std::string, double> want[] = {
      {"svm_audit_events_stored_total{event_id=\"4663\"," + svm + "}", 2},
      {"svm_audit_events_stored_total{event_id=\"9999\"," + svm + "}", 1},
      {"svm_audit_events_stored_total{event_id=\"5145\"," + svm + "}", 1},
      {"svm_audit_events_stored_total{event_id=\"other\"," + svm + "}", 1},
      {"svm_audit_rows_stored_total{" + svm + "}", 5},
      {"svm_audit_events_skipped_total{reason=\"unmapped_id\"," + svm + "}", 0},
  };
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(series(body, name), value) << body;
  }
}

TEST(MetricsEventIdLabel, NumbersHaveSeriesOfTheirOwnUpToABound) {
  // This call comes first on purpose: it gives 4663 a series while there is still room, which the
  // last check relies on.
  EXPECT_EQ(metrics::event_id_label("4663"), "4663");
  // The whole text must be digits, so a blank or newline on either side disqualifies it, and nine
  // digits are too many. None of these may use up a series.
  for (const char* other : {"", "x1", "4663 ", " 4663", "123456789", "4663\n"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(metrics::event_id_label(other), "other");
  }
  // With 4663 already counted, this asks for one number more than the bound allows, so no room is
  // left afterwards. The labels are remembered for the whole process: a later test in it that
  // needs a new number would get "other".
  for (int i = 0; i < static_cast<int>(metrics::MAX_EVENT_ID_SERIES); ++i) {
    metrics::event_id_label(std::to_string(10000 + i));
  }
  EXPECT_EQ(metrics::event_id_label("99999"), "other");  // one too many
  EXPECT_EQ(metrics::event_id_label("4663"), "4663");    // counted before: still its own
}

namespace {

// A service with two SVM entries, a third that the configuration drops (a system directory),
// and a database that cannot be reached. findmnt waits until the test lets it answer, so
// that the test sees the metrics before the first mount pass has ended: svm1 is mounted,
// svm2 is not and cannot be.
class MetricsFromTheStart : public ::testing::Test {
 protected:
  TempDir work_;
  FakeBin bin_;
  // Built from work_, as are the two paths below, so work_ must stay declared before them. The
  // file does not exist until a test writes it, and its appearance is what releases findmnt.
  const fs::path go_ = work_ / "go";
  const std::string svm1_ = (work_ / "svm1").string();
  const std::string svm2_ = (work_ / "svm2").string();
  int port_ = free_port();

  void SetUp() override {
    // The script waits for the go file, and the status of its last command becomes its own. The
    // service calls findmnt with -n, -m and the path, so the third argument is the path: svm1
    // gives 0, mounted, and any other path gives 1.
    bin_.add("findmnt", "while [ ! -e '" + go_.string() + "' ]; do sleep 0.05; done\n" +
                            "[ \"$3\" = '" + svm1_ + "' ]");
    bin_.add("mount", "echo 'mount: no such share' >&2; exit 32");
    fs::create_directories(svm1_);
    // Only svm1 gets a directory and a log; svm2 has nothing to read, which fits a share that is
    // never mounted.
    write_file(fs::path(svm1_) / "audit.xml",
               std::string("<?xml version='1.0'?><Events xmlns='") + URI + "'>" +
                   event("4663", "2026-01-01T12:00:01Z", "a") + "</Events>");
    auto entry = [](const std::string& svm) {
      return Json{
          {"auditlog_svm", svm}, {"auditlog_mount", "filer:" + svm}, {"auditlog_log", "audit.xml"}};
    };
    // Nothing is expected to listen on a port just found free, so connecting is refused at once
    // instead of running into a timeout.
    Json closed = {
        {"host", "127.0.0.1"}, {"port", std::to_string(free_port())}, {"user", "nobody"}};
    write_file(work_ / "config.json",
               Json{{"database", closed},
                    {"svms", Json::array({entry(svm1_), entry(svm2_), entry("/etc")})},
                    {"metrics", {{"listen", "127.0.0.1:" + std::to_string(port_)}}}}
                   .dump());
  }

  // The first scrape that answers.
  std::string first_scrape() {
    std::string body;
    // http_get throws while the service is not listening yet, which counts as a try that failed.
    // After 30 seconds without an answer body is still empty, and the caller has to check for
    // that.
    eventually(
        [&] {
          try {
            body = http_get(port_, "/metrics");
            return true;
          } catch (const std::runtime_error&) {
            return false;
          }
        },
        30s);
    return body;
  }
};

}  // namespace

TEST_F(MetricsFromTheStart, EverySeriesOfEachEntryBeforeTheFirstCycleThenMountsAndErrorsBySvm) {
  ServiceProcess svc(work_.path());
  std::string body = first_scrape();
  ASSERT_NE(body, "") << svc.out();
  // The first mount pass waits on findmnt: nothing has been mounted or read yet.
  EXPECT_EQ(count_occurrences(svc.out(), "Successfully mounted"), 0) << svc.out();
  // Zero, not missing: the series is there before a cycle has ended, which also proves that the
  // scrape came early enough for the checks below.
  EXPECT_EQ(series(body, "svm_audit_cycle_duration_seconds_count"), 0) << body;
  for (const std::string& svm : {svm1_, svm2_}) {
    SCOPED_TRACE(svm);
    const std::string label = "svm=\"" + svm + "\"";
    for (const std::string& zero :
         {"svm_audit_ingests_total{result=\"ok\"," + label + "}",
          "svm_audit_ingests_total{result=\"failed\"," + label + "}",
          "svm_audit_events_read_total{" + label + "}", "svm_audit_bytes_read_total{" + label + "}",
          "svm_audit_rows_stored_total{" + label + "}",
          "svm_audit_rows_refused_total{" + label + "}",
          "svm_audit_events_skipped_total{reason=\"older\"," + label + "}",
          "svm_audit_events_skipped_total{reason=\"incomplete\"," + label + "}",
          "svm_audit_database_errors_total{" + label + "}",
          "svm_audit_mount_errors_total{" + label + "}"}) {
      // The comparison is with an optional, so a missing series fails it too: nullopt is not equal
      // to 0.0.
      EXPECT_EQ(series(body, zero), 0.0) << zero << "\n" << body;
    }
    for (const std::string& unknown : {"svm_audit_last_success_timestamp_seconds{" + label + "}",
                                       "svm_audit_newest_event_timestamp_seconds{" + label + "}",
                                       "svm_audit_mounted{" + label + "}"}) {
      auto value = series(body, unknown);
      // Presence is checked first because the value is dereferenced next. NaN equals nothing,
      // itself included, so the value needs isnan and not a comparison.
      ASSERT_TRUE(value.has_value()) << unknown << "\n" << body;
      EXPECT_TRUE(std::isnan(*value)) << unknown << " " << *value;
    }
  }
  EXPECT_EQ(body.find("svm=\"/etc\""), std::string::npos) << body;  // dropped: no series
  EXPECT_EQ(series(body, "svm_audit_database_errors_total{svm=\"\"}"), 0.0) << body;

  // The version that --version prints.
  ServiceProcess version(work_.path(), {}, {"--version"});
  ASSERT_EQ(version.wait(10s), 0);
  const std::string printed = version.out();
  ASSERT_EQ(printed.rfind("svm-audit-collector ", 0), 0u) << printed;
  // The prefix is 20 characters long, and 21 leaves out the final newline too. For
  // "svm-audit-collector 1.2" and a newline, 24 characters, that takes 3 from position 20: "1.2".
  const std::string number = printed.substr(20, printed.size() - 21);
  EXPECT_EQ(series(body, "svm_audit_build_info{version=\"" + number + "\"}"), 1.0) << body;

  // The first cycle: svm1 found mounted, its log read but nothing stored (no database); svm2
  // not mounted, its mount failed.
  write_file(go_, "");
  ASSERT_TRUE(eventually(
      [&] {
        body = http_get(port_, "/metrics");
        // A nullopt orders below every number, so a series that is not there yet just means
        // another try.
        return series(body, "svm_audit_cycle_duration_seconds_count") >= 1.0;
      },
      30s))
      << svc.out();
  svc.signal(SIGINT);
  ASSERT_EQ(svc.wait(10s), 0);
  const std::string svm1 = "svm=\"" + svm1_ + "\"", svm2 = "svm=\"" + svm2_ + "\"";
  // For svm1 the ingest ran and failed, with its one event read. For svm2 the mount failed, so no
  // ingest was tried: that shows as one mount error, and as 0 rather than 1 among the failed
  // ingests.
  const std::pair<std::string, double> want[] = {
      {"svm_audit_mounted{" + svm1 + "}", 1},
      {"svm_audit_mounted{" + svm2 + "}", 0},
      {"svm_audit_mount_errors_total{" + svm1 + "}", 0},
      {"svm_audit_mount_errors_total{" + svm2 + "}", 1},
      {"svm_audit_database_errors_total{" + svm2 + "}", 0},
      {"svm_audit_database_errors_total{svm=\"\"}", 0},
      {"svm_audit_ingests_total{result=\"ok\"," + svm1 + "}", 0},
      {"svm_audit_ingests_total{result=\"failed\"," + svm1 + "}", 1},
      {"svm_audit_ingests_total{result=\"failed\"," + svm2 + "}", 0},
      {"svm_audit_events_read_total{" + svm1 + "}", 1},
      {"svm_audit_bytes_read_total{" + svm2 + "}", 0},
  };
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(series(body, name), value) << body;
  }
  // The watermark's query and the insert's connection both failed.
  EXPECT_GE(series(body, "svm_audit_database_errors_total{" + svm1 + "}").value_or(0), 1.0) << body;
  // A failed ingest read the log all the same.
  EXPECT_GE(series(body, "svm_audit_bytes_read_total{" + svm1 + "}").value_or(0),
            static_cast<double>(fs::file_size(fs::path(svm1_) / "audit.xml")))
      << body;
  // The attempt alone must not set the time of the last success: without a stored result it stays
  // unknown.
  auto last = series(body, "svm_audit_last_success_timestamp_seconds{" + svm1 + "}");
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(std::isnan(*last)) << *last;
}

TEST_F(MetricsEndToEnd, MountedAndBytesReadGrowWithTheLog) {
  TestDatabase db;
  fs::create_directories(work_ / "svm1");
  const fs::path log = work_ / "svm1" / "audit.xml";
  // write_log holds this string by reference and writes the whole document anew, so adding to the
  // string and calling it again gives a log whose earlier events are unchanged and whose closing
  // tag has moved back.
  std::string events = event("4663", "2026-01-01T12:00:01Z", "a");
  auto write_log = [&] {
    write_file(log, std::string("<?xml version='1.0'?><Events xmlns='") + URI + "'>" + events +
                        "</Events>");
  };
  write_log();
  int port = free_port();
  write_config(db.config_json(), port);
  const std::string svm = "svm=\"" + (work_ / "svm1").string() + "\"";
  const std::string bytes = "svm_audit_bytes_read_total{" + svm + "}";

  ServiceProcess svc(work_.path());
  ASSERT_TRUE(svc.wait_for_output("- Inserted 1 events", 30s)) << svc.out();
  std::string body;
  // The insert line appears before the cycle has ended, so the scrape is repeated until the cycle
  // is counted and its values are complete.
  ASSERT_TRUE(eventually(
      [&] {
        body = http_get(port, "/metrics");
        return series(body, "svm_audit_cycle_duration_seconds_count") >= 1.0;
      },
      10s));
  EXPECT_EQ(series(body, "svm_audit_mounted{" + svm + "}"), 1.0) << body;
  EXPECT_GE(series(body, "svm_audit_ingests_total{result=\"ok\"," + svm + "}").value_or(0), 1.0);
  // Kept as the base for the second half of the test. It must be at least the file size, because
  // the first cycle had no earlier position to start from.
  const double first = series(body, bytes).value_or(0);
  EXPECT_GE(first, static_cast<double>(fs::file_size(log))) << body;

  // More events: the next cycle reads them, and the bytes read grow by at least as much.
  const std::uintmax_t before = fs::file_size(log);
  // Events 2 to 40 are 39 new ones, matching the insert line awaited below. Their times rise by a
  // second each from the one already stored, and the two-digit format keeps them valid, so none
  // counts as older.
  for (int i = 2; i <= 40; ++i) {
    events += event("4663", fmt::format("2026-01-01T12:00:{:02}Z", i), "e" + std::to_string(i));
  }
  write_log();
  // The header and the closing tag are in both sizes and cancel out, which leaves the bytes of the
  // 39 new events.
  const double appended = static_cast<double>(fs::file_size(log) - before);
  ASSERT_TRUE(svc.wait_for_output("- Inserted 39 events", 30s)) << svc.out();
  ASSERT_TRUE(eventually(
      [&] {
        body = http_get(port, "/metrics");
        // One row from the first cycle and 39 from the second. Unlike the cycle count, this total
        // cannot be reached before the new events are counted.
        return series(body, "svm_audit_rows_stored_total{" + svm + "}") == 40.0;
      },
      10s))
      << body;
  svc.signal(SIGINT);
  ASSERT_EQ(svc.wait(10s), 0);
  // A lower bound, since reading may cover more than the new bytes, for instance the closing tag
  // again.
  EXPECT_GE(series(body, bytes).value_or(0), first + appended) << body;
  EXPECT_EQ(series(body, "svm_audit_mounted{" + svm + "}"), 1.0) << body;
}

TEST(MetricsAlertRules, NameSeriesThatEveryEntryHasFromTheStart) {
  // Declaring the entry and recording one trail check must be enough to create each series the
  // rules name; no event is read and no cycle is run.
  metrics::declare_svm("rules");
  metrics::record_trail_check("rules", 0);
  const std::string body = metrics::scrape();
  const std::string rules =
      read_file(fs::path(testing_support::source_dir()) / "packaging" / "alert-rules.yml");
  // Matches whole names: the pattern stops at the brace before the labels, and the set drops
  // repeats.
  const std::regex name(R"(\bsvm_audit_[a-z_]+)");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), name);
       it != std::sregex_iterator(); ++it) {
    names.insert(it->str());
  }
  // Equality works both ways: a metric added to the rules, or dropped from them, fails here until
  // this list is changed with it.
  EXPECT_EQ(names, (std::set<std::string>{
                       "svm_audit_ingests_total", "svm_audit_mounted",
                       "svm_audit_newest_event_timestamp_seconds", "svm_audit_trail_breaks",
                       "svm_audit_trail_checked_timestamp_seconds",
                       "svm_audit_database_errors_total", "svm_audit_mount_errors_total"}));
  for (const std::string& n : names) {
    // The newline before the name and the brace after it pick a sample line with labels. HELP and
    // TYPE lines start with a hash sign and so do not count, nor does a longer name with the same
    // start.
    EXPECT_NE(body.find("\n" + n + "{"), std::string::npos) << n << "\n" << body;
  }
  EXPECT_EQ(series(body, "svm_audit_ingests_total{result=\"ok\",svm=\"rules\"}"), 0.0) << body;
}
