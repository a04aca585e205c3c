// The service binary under a stand-in for systemd's notification socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "config/config.h"
#include "support/db.h"
#include "support/ontap_log.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// A datagram socket bound to a path, as NOTIFY_SOCKET names it.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind " + path.string());
    }
    timeval slice{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  }
  ~NotifySocket() { ::close(fd_); }

  // The messages received until `until` is among them or `timeout` passes.
  std::vector<std::string> receive(const std::string& until, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      got_.emplace_back(buffer, static_cast<std::size_t>(n));
      when_.push_back(std::chrono::steady_clock::now());
      if (got_.back() == until) break;
    }
    return got_;
  }

  // When each message came.
  const std::vector<std::chrono::steady_clock::time_point>& when() const { return when_; }

 private:
  int fd_;
  std::vector<std::string> got_;
  std::vector<std::chrono::steady_clock::time_point> when_;
};

}  // namespace

TEST(Notify, StatusThenReadyAfterTheFirstCycleThenWatchdogPings) {
  TempDir dir;
  // Short: a socket path has a limit of about a hundred bytes.
  NotifySocket socket(dir / "n");
  ServiceProcess svc(dir.path(), {{"NOTIFY_SOCKET", (dir / "n").string()}});
  auto got = socket.receive("WATCHDOG=1", 10s);
  std::string out = svc.out();  // READY came after the first cycle's lines
  svc.signal(SIGINT);
  ASSERT_EQ(svc.wait(10s), 0);

  ASSERT_GE(got.size(), 3u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0],
            "STATUS=Last cycle: 0 logs read (0 failed), 0 rows stored, 0 refused, 0 database "
            "errors, 0 mount errors, " +
                got[0].substr(got[0].rfind(", ") + 2))
      << got[0];
  EXPECT_TRUE(got[0].ends_with(" s")) << got[0];
  EXPECT_EQ(got[1], "READY=1");
  EXPECT_EQ(got[2], "WATCHDOG=1");
  EXPECT_NE(out.find("No configurations found to process"), std::string::npos) << out;
}

TEST(Notify, TheWatchdogIsPingedWhileTheFirstCycleProgressesAndNotWhileItWaits) {
  TempDir dir;
  FakeBin bin;
  bin.add("findmnt", "exit 0");
  TestDatabase db;
  // Each entry's position is stored slowly; svm3's hangs for three seconds.
  db.query(R"(
    CREATE FUNCTION slow_position() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      PERFORM pg_sleep(CASE WHEN NEW.auditlog_svm LIKE '%/svm3' THEN 3 ELSE 0.3 END);
      RETURN NEW;
    END $$;
    CREATE TRIGGER slow_position BEFORE INSERT ON audit_read_positions
      FOR EACH ROW EXECUTE FUNCTION slow_position();)");
  config::Json svms = config::Json::array();
  std::vector<std::unique_ptr<OntapLog>> logs;
  for (int i = 1; i <= 5; ++i) {
    fs::path svm = dir / ("svm" + std::to_string(i));
    logs.push_back(std::make_unique<OntapLog>(svm));
    logs.back()->append(20);
    svms.push_back({{"auditlog_svm", svm.string()},
                    {"auditlog_mount", "filer:/svm"},
                    {"auditlog_log", "audit_last.xml"}});
  }
  write_file(dir / "config.json",
             config::Json{{"database", db.config_json()}, {"svms", svms}}.dump());
  NotifySocket socket(dir / "n");
  // Pings may come every 100 ms, a quarter of this.
  ServiceProcess svc(dir.path(),
                     {{"NOTIFY_SOCKET", (dir / "n").string()}, {"WATCHDOG_USEC", "400000"}});
  auto got = socket.receive("READY=1", 60s);
  svc.signal(SIGINT);
  ASSERT_EQ(svc.wait(10s), 0);
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back(), "READY=1") << ::testing::PrintToString(got);

  // Before READY, the first cycle pinged as it stored each entry's events...
  EXPECT_GE(std::count(got.begin(), got.end(), "WATCHDOG=1"), 5) << ::testing::PrintToString(got);
  // ...but not while it waited for svm3's position.
  std::chrono::steady_clock::duration longest{0};
  for (std::size_t i = 1; i < got.size(); ++i) {
    longest = std::max(longest, socket.when()[i] - socket.when()[i - 1]);
  }
  EXPECT_GE(longest, 2500ms);
  EXPECT_EQ(db.query("SELECT count(*) FROM audit_events")[0][0], "100");
}
