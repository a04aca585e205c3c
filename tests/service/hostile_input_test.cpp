// What an attacker or a careless configuration can hand the service, through its binary: values
// in a log or the configuration that would forge log lines, paths that lead out of the mount
// points, and clients of the metrics port that connect and say nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/log.h"
#include "config/config.h"
#include "support/db.h"
#include "support/service_runs.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using config::Json;

namespace {

constexpr const char* URI = "http://www.netapp.com/schemas/ONTAP/2007/AuditLog";

// A line that would pass for a record of the service's own, once it starts a line.
constexpr const char* FORGED = "2000-01-01 00:00:00,000 - CRITICAL - forged";

std::string event(const std::string& id, const std::string& time, const std::string& object) {
  return "<Event><System><EventID>" + id + "</EventID><TimeCreated SystemTime='" + time +
         "'/><Computer>cluster/svm1</Computer></System><EventData>"
         "<Data Name='SubjectUserName'>alice</Data><Data Name='ObjectType'>File</Data>"
         "<Data Name='ObjectName'>" +
         object + "</Data></EventData></Event>";
}

std::string log_of(const std::string& events) {
  return std::string("<?xml version='1.0'?><Events xmlns='") + URI + "'>" + events + "</Events>";
}

// Every line of `text` that does not begin with a record's own time stamp and level.
std::vector<std::string> stray_lines(const std::string& text) {
  static const std::regex record(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (DEBUG|INFO|WARNING|ERROR|CRITICAL) - .*)");
  std::vector<std::string> out;
  for (const auto& line : split_lines(text)) {
    if (!std::regex_match(line, record) || line.rfind("2000-01-01", 0) == 0) out.push_back(line);
  }
  return out;
}

class HostileInput : public ::testing::Test {
 protected:
  TempDir work_;
  FakeBin bin_;

  void SetUp() override {
    // A mount point counts as mounted unless its path names "unmounted"; every mount call is
    // written down, and fails.
    bin_.add("findmnt", "case \"$3\" in *unmounted*) exit 1;; esac; exit 0");
    bin_.add("mount", "echo \"$3\" >> '" + (work_ / "mount-calls").string() +
                          "'; echo 'mount: refused' >&2; exit 32");
  }

  void write_config(const Json& database, std::vector<Json> entries) {
    Json svms = Json::array();
    for (auto& e : entries) svms.push_back(std::move(e));
    svms.push_back(END_ENTRY);
    write_file(work_ / "config.json", Json{{"database", database}, {"svms", svms}}.dump(2));
  }

  Json entry(const std::string& svm, const std::string& log) const {
    return {{"auditlog_svm", svm}, {"auditlog_mount", "filer:/svm1"}, {"auditlog_log", log}};
  }
};

}  // namespace

TEST_F(HostileInput, ValuesFromTheLogAndTheConfigurationCannotForgeLines) {
  TestDatabase db;
  // Without event_data (a table of the release before it) unmapped IDs are warned about.
  db.query("ALTER TABLE audit_events DROP COLUMN event_data");
  fs::create_directories(work_ / "svm1");
  const std::string long_id(3000, '7');
  write_file(work_ / "svm1" / "audit.xml",
             log_of(event("4663", std::string("x&#10;") + FORGED, "bad-time") +
                    event(std::string("9999&#13;&#10;") + FORGED, "2026-01-01T12:00:00Z", "a") +
                    event(long_id, "2026-01-01T12:00:01Z", "b") +
                    event("4663", "2026-01-01T12:00:02Z", "good")));
  // On a plain name the warning that its log is missing would carry the line break.
  write_config(db.config_json(), {entry((work_ / "svm1").string(), "audit.xml"),
                                  entry(std::string("svm2\n") + FORGED, "audit.xml")});

  std::string out = read_once(work_.path());
  std::string file = read_file(work_ / "varn_logging.log");
  EXPECT_EQ(stray_lines(out), std::vector<std::string>{}) << out;
  EXPECT_EQ(stray_lines(file), std::vector<std::string>{}) << file;

  const std::string escaped_forged = std::string("\\n") + FORGED;
  const std::string want[] = {
      "WARNING - Skipping event: Could not parse timestamp 'x" + escaped_forged + "'.",
      "WARNING - No processor found for event_id: 9999\\r" + escaped_forged + ". Skipping.",
      // A value is quoted up to a limit.
      "WARNING - No processor found for event_id: " + long_id.substr(0, logging::MAX_QUOTED) +
          "...(" + std::to_string(long_id.size() - logging::MAX_QUOTED) + " more bytes). Skipping.",
      "WARNING - Skipping invalid config: " +
          config::render_entry(entry(std::string("svm2\n") + FORGED, "audit.xml")),
  };
  auto lines = strip_timestamps(file);
  for (const auto& line : want) {
    SCOPED_TRACE(line);
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << file;
  }
  EXPECT_EQ(stored(db), std::vector<std::string>{"good"});
}

TEST_F(HostileInput, RelativePathsStayInsideTheirMountPointsAndAbsoluteLogsAreReadAsGiven) {
  TestDatabase db;
  fs::create_directories(work_ / "svm1");
  write_file(work_ / "svm1" / "audit.xml", log_of(event("4663", "2026-01-01T12:00:00Z", "in")));
  fs::create_directories(work_ / "outside");
  write_file(work_ / "outside" / "audit.xml", log_of(event("4663", "2026-01-01T12:00:01Z", "out")));
  // A mount point that "/mnt/.." would put into this test's directory.
  const std::string escaping_svm = "../" + (work_ / "unmounted-made").relative_path().string();
  const Json entries[] = {
      entry((work_ / "svm1").string(), "../outside/audit.xml"),
      entry((work_ / "svm1").string(), (work_ / "outside" / "audit.xml").string()),
      entry(escaping_svm, "audit.xml"),
      entry((work_ / "svm1").string(), "audit.xml"),
  };
  write_config(db.config_json(), {entries[0], entries[1], entries[2], entries[3]});

  std::string out = read_once(work_.path());
  // The absolute log is read where it points.
  EXPECT_EQ(stored(db), (std::vector<std::string>{"in", "out"}));
  EXPECT_FALSE(fs::exists(work_ / "unmounted-made"));
  EXPECT_FALSE(fs::exists(work_ / "mount-calls")) << read_file(work_ / "mount-calls");
  // The mount pass skips the escaping name; the processing run skips both.
  auto lines = strip_timestamps(read_file(work_ / "varn_logging.log"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "WARNING - Skipping invalid config: " + config::render_entry(entries[1])),
            0);
  const std::pair<Json, int> skips[] = {{entries[0], 1}, {entries[2], 2}};
  for (const auto& [e, times] : skips) {
    SCOPED_TRACE(config::render_entry(e));
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARNING - Skipping invalid config: " + config::render_entry(e)),
              times)
        << out;
  }
}

TEST_F(HostileInput, CheckReadsNothingOutsideTheMountPoint) {
  fs::create_directories(work_ / "svm1");
  write_file(work_ / "secret", "TOP-SECRET-CONTENT");
  write_config(Json{{"host", "127.0.0.1"}, {"port", "1"}},
               {entry((work_ / "svm1").string(), "../secret"),
                entry((work_ / "svm1").string(), (work_ / "svm1" / ".." / "secret").string())});

  ServiceProcess check(work_.path(), {}, {"--check"});
  ASSERT_EQ(check.wait(30s), 1) << check.out();
  EXPECT_EQ(check.out().find("TOP-SECRET"), std::string::npos) << check.out();
  const std::string problem =
      "PROBLEM svms[{}].auditlog_log: must name a file inside the mount point " +
      (work_ / "svm1").string() +
      ", or an absolute path (no \"..\" or control character): the service skips this entry";
  auto lines = split_lines(check.out());
  for (const char* index : {"0", "1"}) {
    std::string want = problem;
    want.replace(want.find("{}"), 2, index);
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << check.out();
  }
}

namespace {

// How many sockets process `pid` has open.
std::size_t open_sockets(pid_t pid) {
  std::size_t sockets = 0;
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    if (fs::read_symlink(fd.path(), unreadable).string().rfind("socket:", 0) == 0) ++sockets;
  }
  return sockets;
}

// A TCP connection to 127.0.0.1:`port` that sends `request` and then nothing more.
class SilentClient {
 public:
  SilentClient(int port, const std::string& request)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("cannot connect");
    }
  }
  ~SilentClient() { ::close(fd_); }
  SilentClient(const SilentClient&) = delete;
  SilentClient& operator=(const SilentClient&) = delete;

  // True while the server holds the connection: it has neither answered nor closed it.
  bool held() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // True once the server has closed the connection (after an answer or none), waiting up
  // to `timeout`.
  bool closed_within(std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[512];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      if (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return true;
    }
  }

 private:
  int fd_;
};

}  // namespace

TEST_F(HostileInput, IdleAndSlowClientsLeaveTheMetricsAnswering) {
  int port = free_port();
  write_file(work_ / "config.json",
             Json{{"database", {{"host", "127.0.0.1"}, {"port", "1"}}},
                  {"svms", Json::array()},
                  {"metrics", {{"listen", "127.0.0.1:" + std::to_string(port)}}}}
                 .dump());
  ServiceProcess svc(work_.path());
  ASSERT_TRUE(svc.wait_for_output("Metrics served on", 30s)) << svc.out();

  const std::size_t sockets_before = open_sockets(svc.pid());
  std::vector<std::unique_ptr<SilentClient>> clients;
  for (const char* request : {"", "", "GET /metr", "GET /metrics HTTP/1.1\r\nHost: x\r\n"}) {
    clients.push_back(std::make_unique<SilentClient>(port, request));
  }
  // The listener has taken them up: the service holds a socket for each.
  ASSERT_TRUE(
      eventually([&] { return open_sockets(svc.pid()) >= sockets_before + clients.size(); }, 10s));
  for (int scrape = 0; scrape < 3; ++scrape) {
    SCOPED_TRACE(scrape);
    std::string body = http_get(port, "/metrics");
    EXPECT_NE(body.find("svm_audit_cycle_duration_seconds"), std::string::npos) << body;
    if (scrape == 0) {
      // Answered while the silent ones were still held, not after they were let go.
      for (const auto& client : clients) EXPECT_TRUE(client->held());
    }
  }
  // None of them holds a thread for long.
  for (const auto& client : clients) EXPECT_TRUE(client->closed_within(3s));

  svc.signal(SIGINT);
  EXPECT_EQ(svc.wait(10s), 0) << svc.out();
}
