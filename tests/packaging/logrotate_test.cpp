// The shipped logrotate rule, run by logrotate itself on the log of a running service.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <regex>

#include "support/build_paths.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;

TEST(LogRotation, ShippedRuleRotatesWhileTheServiceWritesOn) {
  TempDir work;
  // One WARNING per pass ("Skipping invalid config"), so the log grows at every cycle.
  write_file(work / "config.json", R"({"database": {}, "svms": [{"auditlog_svm": "x"}]})");
  std::string rule = read_file(fs::path(testing_support::source_dir()) / "packaging" / "logrotate");
  const std::string shipped = "/var/lib/svm-audit-collector/varn_logging.log";
  ASSERT_NE(rule.find(shipped), std::string::npos);
  rule.replace(rule.find(shipped), shipped.size(), (work / "varn_logging.log").string());
  write_file(work / "rule", rule);
  fs::permissions(work / "rule", fs::perms(0644));
  const fs::path log = work / "varn_logging.log";
  const std::string warning = "WARNING - Skipping invalid config";

  ServiceProcess svc(work.path());
  ASSERT_TRUE(svc.wait_for_output("[TASK] Starting scheduled processing run...", 10s));
  std::string before = read_file(log);
  ASSERT_EQ(count_occurrences(before, warning), 2) << before;

  std::string command =
      "logrotate -f -s '" + (work / "state").string() + "' '" + (work / "rule").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_EQ(read_file(work / "varn_logging.log.1"), before);  // delaycompress: kept plain
  EXPECT_EQ(read_file(log), "");

  // The next cycle writes at the start of the emptied file, not at its old offset.
  ASSERT_TRUE(svc.wait_for_output("[TASK] Starting scheduled processing run...", 20s, 2));
  ASSERT_TRUE(eventually([&] { return count_occurrences(read_file(log), warning) >= 2; }, 10s))
      << read_file(log);
  svc.signal(SIGINT);
  ASSERT_EQ(svc.wait(10s), 0);
  std::string after = read_file(log);
  EXPECT_EQ(after.find('\0'), std::string::npos) << "a hole before the new lines";
  EXPECT_TRUE(std::regex_search(after, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - )")))
      << after;
  EXPECT_EQ(count_occurrences(after, warning), 2) << after;
}
