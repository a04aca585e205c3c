// The service binary run in a temporary working directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;

TEST(ServiceFrame, StartsAndStopsInOrderOnSigint) {
  TempDir dir;
  {
    ServiceProcess svc(dir.path());
    ASSERT_TRUE(svc.wait_for_output("--- Audit Log Processor Service Starting ---", 10s));
    std::this_thread::sleep_for(1500ms);  // into the loop's sleep
    auto sent = std::chrono::steady_clock::now();
    svc.signal(SIGINT);
    auto status = svc.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 500ms);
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
