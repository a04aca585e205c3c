// The command line of the service binary: --help, --version, usage errors and --check.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "config/config.h"
#include "support/db.h"
#include "support/service_runs.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using config::Json;

// Each row runs the binary once and compares the exit status and both output streams. Rows that
// print what was asked for end with 0 and leave stderr empty; usage errors end with 2 and leave
// stdout empty, so a script can tell the two apart by status or by stream.
TEST(CommandLine, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // a regular expression that stdout must match somewhere
    const char* err;  // likewise for stderr
  };
  // In these patterns `[^]*` matches any text including newlines, which `.` would not, so it can
  // span the lines between a message and the usage text. `--check --help` is an error although
  // each option is valid alone: the message names the first argument of the rejected list.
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
    // A fresh directory per row, so a log file found below can only come from this run.
    TempDir dir;
    ServiceProcess run(dir.path(), {}, c.args);
    EXPECT_EQ(run.wait(10s), c.status);
    EXPECT_TRUE(std::regex_search(run.out(), std::regex(c.out))) << run.out();
    EXPECT_TRUE(std::regex_search(run.err(), std::regex(c.err))) << run.err();
    EXPECT_FALSE(fs::exists(dir / "varn_logging.log"));  // not the service
  }
}

// Four configurations, each checked under both spellings of the option, make eight runs against a
// real database. Each run must give the expected report and leave no log file, no mount attempt
// and no stored row.
TEST(CommandLine, CheckReportsAndExitsWithoutTouchingAnything) {
  TestDatabase db;
  TempDir work;
  FakeBin bin;
  bin.add("findmnt", "exit 1");  // not mounted yet: a note, not a problem
  // The fake leaves a marker file when it runs; the marker's absence after each run shows that the
  // check did not try to mount.
  bin.add("mount", "touch '" + (work / "mount-was-run").string() + "'; exit 0");
  Json entry = {{"auditlog_svm", (work / "svm1").string()},
                {"auditlog_mount", "filer:/svm1"},
                {"auditlog_log", "audit.xml"}};
  struct Case {
    const char* name;
    Json config;
    fs::perms mode;  // config.json's
    int status;
    std::vector<std::string> lines;  // stdout without the config's own paths, in order
  };
  Json good = {{"database", db.config_json()}, {"svms", Json::array({entry})}};
  // The expected warning is about a password in config.json, so without one the two "readable"
  // cases would fail for a reason unrelated to the check.
  ASSERT_TRUE(good["database"].contains("password"));
  // The second entry lacks two of its three keys, which gives exactly the "2 problems" of the
  // summary; the first entry still gives its one note.
  Json bad = good;
  bad["svms"].push_back(Json{{"auditlog_svm", "svm2"}});
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  // 0600 plus 0040 and 0004 is 0644, the mode that the expected warning prints.
  const auto readable = owner_only | fs::perms::group_read | fs::perms::others_read;
  const Case cases[] = {
      {"good",
       good,
       owner_only,
       0,
       {"ok      config.json: read", "ok      database: ", "ok      database: ",
        "ok      database: ", "note    svms[0]: ", "Check passed: no problems, 1 note."}},
      {"bad",
       bad,
       owner_only,
       1,
       {"ok      config.json: read",
        "ok      database: ", "ok      database: ", "ok      database: ", "note    svms[0]: ",
        "PROBLEM svms[1].auditlog_mount: is missing or empty: the service skips this entry",
        "PROBLEM svms[1].auditlog_log: is missing or empty: the service skips this entry",
        "Check failed: 2 problems, 1 note."}},
      // A warning is no problem: the check still passes.
      {"good, its password readable by all",
       good,
       readable,
       0,
       {"ok      config.json: read",
        "WARNING config.json: holds the database password and is readable by others (mode "
        "0644): chmod 600 config.json",
        "ok      database: ", "ok      database: ", "ok      database: ", "note    svms[0]: ",
        "Check passed: no problems, 1 warning, 1 note."}},
      {"bad, its password readable by all",
       bad,
       readable,
       1,
       {"ok      config.json: read",
        "WARNING config.json: ", "ok      database: ", "ok      database: ", "ok      database: ",
        "note    svms[0]: ", "PROBLEM svms[1].auditlog_mount: ", "PROBLEM svms[1].auditlog_log: ",
        "Check failed: 2 problems, 1 warning, 1 note."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(work / "config.json", c.config.dump());
    // Set in every case, so the mode depends neither on the umask nor on what the previous case
    // left on the same file.
    fs::permissions(work / "config.json", c.mode);
    for (const char* option : {"--check", "--check-config"}) {
      SCOPED_TRACE(option);
      ServiceProcess run(work.path(), {}, {option});
      EXPECT_EQ(run.wait(30s), c.status);
      auto lines = split_lines(run.out());
      // Fatal on purpose: the loop below indexes both lists with the same `i`.
      ASSERT_EQ(lines.size(), c.lines.size()) << run.out();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        // `rfind` with position 0 tests for a prefix, so an expected line such as "ok
        // database: " leaves the rest of the real line open.
        EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
      }
      EXPECT_EQ(run.err(), "");
      EXPECT_FALSE(fs::exists(work / "varn_logging.log"));
      EXPECT_FALSE(fs::exists(work / "mount-was-run"));
    }
  }
  EXPECT_EQ(*db.query("SELECT count(*) FROM audit_events")[0][0], "0");
}

// --config names the file that the service, --check and import read; the log file stays in
// the working directory.
TEST(CommandLine, ConfigOptionNamesTheFileOfEveryCommand) {
  TempDir work;  // holds no config.json: a read of it would log "Error loading config file"
  TempDir etc;
  const fs::path file = etc / "collector.json";
  FakeBin bin;
  bin.add("findmnt", "exit 1");
  bin.add("mount", "exit 32");
  // A "database" that is a string makes the source of the settings visible: --check and import
  // must each complain about it and name this file, while the service keeps running.
  write_file(file, Json{{"database", "nowhere"}, {"svms", Json::array({END_ENTRY})}}.dump());
  // Keeps a warning about the file's mode from coming between the two report lines compared below.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

  {
    SCOPED_TRACE("service");
    ServiceProcess svc(work.path(), {}, {"--config", file.string()});
    // Waiting for the second occurrence means that SIGTERM arrives once the service has worked
    // with the entries of this file.
    ASSERT_TRUE(svc.wait_for_output(END_LINE, 20s, 2)) << svc.out();
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(10s), 0);
    EXPECT_EQ(svc.out().find("Error loading config file"), std::string::npos) << svc.out();
    EXPECT_NE(read_file(work / "varn_logging.log").find(END_LINE), std::string::npos);
    EXPECT_FALSE(fs::exists(etc / "varn_logging.log"));
  }
  {
    SCOPED_TRACE("--check");
    // --config has to come before the command; the reverse order is refused in the table below.
    ServiceProcess run(work.path(), {}, {"--config", file.string(), "--check"});
    EXPECT_EQ(run.wait(30s), 1);
    auto lines = split_lines(run.out());
    ASSERT_GE(lines.size(), 2u) << run.out();
    EXPECT_EQ(lines[0], "ok      " + file.string() + ": read");
    EXPECT_EQ(lines[1], "PROBLEM database: is a string, not an object; every ingest would fail");
  }
  {
    SCOPED_TRACE("import");
    // A well-formed log without events, given relative to the working directory, so the error must
    // come from the configuration and not from the log.
    write_file(work / "a.xml", "<Events/>");
    ServiceProcess run(work.path(), {},
                       {"--config", file.string(), "import", "--svm", "svm1", "a.xml"});
    EXPECT_EQ(run.wait(30s), 2);
    EXPECT_NE(run.err().find(file.string() + ": \"database\" in " + file.string() +
                             " is a string, not an object"),
              std::string::npos)
        << run.err();
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    // Plain text to be found in stderr, not a regular expression as in the first test.
    const char* err;
  };
  // A missing file named by --config ends --check with 1, as a failed check does, and not with the
  // 2 of a usage error.
  const Case cases[] = {
      {{"--config"}, 2, "--config needs a file path"},
      {{"--config", ""}, 2, "--config needs a file path"},
      {{"--check", "--config", file.string()}, 2, "unknown arguments starting with '--check'"},
      {{"--config", (etc / "none.json").string(), "--check"}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    ServiceProcess run(work.path(), {}, c.args);
    EXPECT_EQ(run.wait(10s), c.status);
    EXPECT_NE(run.err().find(c.err), std::string::npos) << run.err();
  }
  // No run, failed or not, may leave a default configuration in the working directory.
  EXPECT_FALSE(fs::exists(work / "config.json"));
}
