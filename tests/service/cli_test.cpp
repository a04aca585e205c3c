// The command line of the service binary: --help, --version, usage errors and --check.
#include <gtest/gtest.h>

#include <regex>

#include "config/config.h"
#include "support/db.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using config::Json;

TEST(CommandLine, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // a regular expression that stdout must match somewhere
    const char* err;  // likewise for stderr
  };
  const Case cases[] = {
      {{"--version"}, 0, R"(^svm-audit-collector \d+\.\d+\.\d+\n$)", "^$"},
      {{"--help"}, 0, R"(--check, --check-config)", "^$"},
      {{"-h"}, 0, R"(^Usage: svm-audit-collector)", "^$"},
      {{"--bogus"}, 2, "^$", R"(unknown arguments starting with '--bogus'[^]*Usage:)"},
      {{"--check", "--help"}, 2, "^$", "unknown arguments starting with '--check'"},
      {{"check"}, 2, "^$", "unknown arguments"},
      {{"import", "--help"}, 0, R"(^Usage: svm-audit-collector import[^]*Exit status:)", "^$"},
      {{"import"}, 2, "^$", R"(^svm-audit-collector import: no file to import\n\nUsage:)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    ServiceProcess run(dir.path(), {}, c.args);
    EXPECT_EQ(run.wait(10s), c.status);
    EXPECT_TRUE(std::regex_search(run.out(), std::regex(c.out))) << run.out();
    EXPECT_TRUE(std::regex_search(run.err(), std::regex(c.err))) << run.err();
    EXPECT_FALSE(fs::exists(dir / "varn_logging.log"));  // not the service
  }
}

TEST(CommandLine, CheckReportsAndExitsWithoutTouchingAnything) {
  TestDatabase db;
  TempDir work;
  FakeBin bin;
  bin.add("findmnt", "exit 1");  // not mounted yet: a note, not a problem
  bin.add("mount", "touch '" + (work / "mount-was-run").string() + "'; exit 0");
  Json entry = {{"auditlog_svm", (work / "svm1").string()},
                {"auditlog_mount", "filer:/svm1"},
                {"auditlog_log", "audit.xml"}};
  struct Case {
    const char* name;
    Json config;
    int status;
    std::vector<std::string> lines;  // stdout without the config's own paths, in order
  };
  Json good = {{"database", db.config_json()}, {"svms", Json::array({entry})}};
  Json bad = good;
  bad["svms"].push_back(Json{{"auditlog_svm", "svm2"}});
  const Case cases[] = {
      {"good",
       good,
       0,
       {"ok      config.json: read", "ok      database: ", "ok      database: ",
        "ok      database: ", "note    svms[0]: ", "Check passed: no problems, 1 note."}},
      {"bad",
       bad,
       1,
       {"ok      config.json: read",
        "ok      database: ", "ok      database: ", "ok      database: ", "note    svms[0]: ",
        "PROBLEM svms[1].auditlog_mount: is missing or empty: the service skips this entry",
        "PROBLEM svms[1].auditlog_log: is missing or empty: the service skips this entry",
        "Check failed: 2 problems, 1 note."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(work / "config.json", c.config.dump());
    for (const char* option : {"--check", "--check-config"}) {
      SCOPED_TRACE(option);
      ServiceProcess run(work.path(), {}, {option});
      EXPECT_EQ(run.wait(30s), c.status);
      auto lines = split_lines(run.out());
      ASSERT_EQ(lines.size(), c.lines.size()) << run.out();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
      }
      EXPECT_EQ(run.err(), "");
      EXPECT_FALSE(fs::exists(work / "varn_logging.log"));
      EXPECT_FALSE(fs::exists(work / "mount-was-run"));
    }
  }
  EXPECT_EQ(*db.query("SELECT count(*) FROM audit_events")[0][0], "0");
}
