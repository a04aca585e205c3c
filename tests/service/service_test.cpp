// The service frame: its binary run in a temporary working directory, and run() in this
// process where no binary can show a path.
#include "service/service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;

// SIGINT and SIGTERM stop in order; a SIGHUP just before changes nothing.
TEST(ServiceFrame, StartsAndStopsInOrderOnSigintOrSigterm) {
  const std::vector<std::vector<int>> cases = {{SIGINT}, {SIGTERM}, {SIGHUP, SIGTERM}};
  for (const auto& signals : cases) {
    SCOPED_TRACE(signals.back());
    TempDir dir;
    {
      ServiceProcess svc(dir.path());
      // The start-up cycle's last line: the job loop comes next.
      ASSERT_TRUE(svc.wait_for_output("No configurations found to process", 10s));
      for (int s : signals) svc.signal(s);
      auto status = svc.wait(10s);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(*status, 0);
      auto lines = strip_timestamps(svc.out());
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines.front(), "INFO - --- Audit Log Processor Service Starting ---");
      EXPECT_EQ(lines[lines.size() - 2], "INFO - Shutdown signal received");
      EXPECT_EQ(lines.back(), "INFO - --- Service Stopped ---");
      EXPECT_EQ(svc.err(), "");
    }
    // Created even though nothing reached it; INFO lines never do.
    ASSERT_TRUE(std::filesystem::exists(dir / "varn_logging.log"));
    EXPECT_EQ(read_file(dir / "varn_logging.log").find("INFO"), std::string::npos);
  }
}

// Under systemd, standard output is the journal's stream: each line carries its priority.
TEST(ServiceFrame, LinesToTheJournalCarryTheirPriority) {
  TempDir dir;
  write_file(dir / "config.json", "[]");  // not an object: an ERROR at every cycle
  write_file(dir / ".stdout", "");        // the stream, as systemd names it
  struct stat st {};
  ASSERT_EQ(::stat((dir / ".stdout").c_str(), &st), 0);
  std::string stream = fmt::format("{}:{}", st.st_dev, st.st_ino);
  ServiceProcess svc(dir.path(), {{"JOURNAL_STREAM", stream}});
  ASSERT_TRUE(svc.wait_for_output("Error in service cycle", 10s)) << svc.out();
  svc.signal(SIGTERM);
  ASSERT_EQ(svc.wait(10s), 0);
  const std::map<std::string, std::string> priority = {
      {"DEBUG", "<7>"}, {"INFO", "<6>"}, {"WARNING", "<4>"}, {"ERROR", "<3>"}, {"CRITICAL", "<2>"}};
  std::set<std::string> seen;
  for (const std::string& line : split_lines(svc.out())) {
    SCOPED_TRACE(line);
    ASSERT_GE(line.size(), 3u);
    auto at = line.find(" - ");
    std::string level = at == std::string::npos ? "" : line.substr(at + 3);
    level = level.substr(0, level.find(" - "));
    if (priority.count(level) == 0) {  // a continuation line of a record
      EXPECT_EQ(line[0], '<');
      continue;
    }
    EXPECT_EQ(line.substr(0, 3), priority.at(level));
    seen.insert(level);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"INFO", "ERROR"}));
  // The file keeps the plain layout.
  EXPECT_EQ(read_file(dir / "varn_logging.log").rfind("20", 0), 0u);
}

TEST(ServiceFrame, RestartAppendsToTheLogFile) {
  TempDir dir;
  write_file(dir / "varn_logging.log", "earlier line\n");
  ServiceProcess svc(dir.path());
  ASSERT_TRUE(svc.wait_for_output("Starting", 10s));
  svc.signal(SIGINT);
  ASSERT_EQ(svc.wait(10s), 0);
  EXPECT_EQ(read_file(dir / "varn_logging.log").rfind("earlier line\n", 0), 0u);
}

TEST(ServiceFrame, LogFileThatCannotBeOpenedStopsTheStart) {
  TempDir dir;
  std::filesystem::create_directory(dir / "varn_logging.log");
  ServiceProcess svc(dir.path());
  auto status = svc.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_EQ(svc.out(), "");  // no banner
  EXPECT_NE(svc.err().find("varn_logging.log"), std::string::npos) << svc.err();
}

// An error that leaves the start-up routine, in this process with a routine of the test's
// own: no routine of the service lets one out.
TEST(ServiceFrameDeathTest, ServiceErrorPausesUntilTheInterruptAndExitsWithZero) {
  TempDir dir;
  EXPECT_EXIT(
      {
        std::signal(SIGINT, SIG_DFL);  // the test runner may have left it ignored
        ScopedCwd cwd(dir.path());     // where the log file is opened
        int out = ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        std::atomic<bool> paused{false};
        std::thread([&] {
          // Keep SIGINT away from this thread so that it wakes the sleeping one.
          sigset_t block;
          sigemptyset(&block);
          sigaddset(&block, SIGINT);
          pthread_sigmask(SIG_BLOCK, &block, nullptr);
          while (read_file(dir / "stdout").find("Service error: boom") == std::string::npos) {
            std::this_thread::sleep_for(5ms);
          }
          // Without the pause the closing line would follow at once.
          std::this_thread::sleep_for(1s);
          paused = read_file(dir / "stdout").find("Service Stopped") == std::string::npos;
          ::kill(::getpid(), SIGINT);
        }).detach();
        auto start = std::chrono::steady_clock::now();
        int status = service::run([](service::JobRunner&) { throw std::runtime_error("boom"); });
        // Far below the pause's own 60 seconds: the interrupt ended it.
        bool ended_early = std::chrono::steady_clock::now() - start < 30s;
        std::_Exit(status == 0 && paused && ended_early ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(
      strip_timestamps(read_file(dir / "stdout")),
      (std::vector<std::string>{"INFO - --- Audit Log Processor Service Starting ---",
                                "ERROR - Service error: boom", "INFO - --- Service Stopped ---"}));
  EXPECT_EQ(strip_timestamps(read_file(dir / "varn_logging.log")),
            std::vector<std::string>{"ERROR - Service error: boom"});
}
