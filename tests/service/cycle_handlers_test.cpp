// The processing run and the service cycle in this process, with a fake findmnt first on
// PATH and an ingest of the test's own where one is needed: which entries reach the ingest,
// and what each handler takes, logs and lets through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/interrupt.h"
#include "common/interrupt_testing.h"
#include "common/log.h"
#include "config/config.h"
#include "service/cycle.h"
#include "support/support.h"

using namespace testing_support;
using config::Json;

namespace {

// The type and what() of the error that `f` throws.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::system_error& e) {
    return std::string("system_error: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  }
  return "no error";
}

class CycleHandlers : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedCwd cwd_{dir_.path()};
  FakeBin bin_;
  logging::ScopedSink log_;
  std::vector<std::pair<std::string, std::string>> ingested_;
  const std::string separator_ = "INFO - " + std::string(logging::SEPARATOR);

  // Every mount point is mounted but those whose name ends in "unmounted".
  void SetUp() override { bin_.add("findmnt", "case \"$3\" in *unmounted) exit 1;; esac; exit 0"); }

  // An entry whose mount point is a directory of the test, holding its log unless told not to.
  Json entry(const std::string& name, bool with_log = true) {
    fs::create_directories(dir_ / name);
    if (with_log) write_file(dir_ / name / "audit.xml", "");
    return Json{{"auditlog_svm", (dir_ / name).string()},
                {"auditlog_mount", "filer:/" + name},
                {"auditlog_log", "audit.xml"}};
  }
  std::string log_of(const std::string& name) const { return (dir_ / name / "audit.xml").string(); }
  std::string svm_of(const std::string& name) const { return (dir_ / name).string(); }

  void write_config(const Json& svms) {
    write_file(dir_ / "config.json", Json{{"database", Json::object()}, {"svms", svms}}.dump());
  }

  // Records each call; the entry "b" fails.
  service::Ingest recorder() {
    return [this](const config::SvmEntry& entry) {
      ingested_.emplace_back(entry.svm, entry.log);
      if (entry.svm == svm_of("b")) throw std::runtime_error("boom");
    };
  }
};

}  // namespace

TEST_F(CycleHandlers, ReadyEntriesAreIngestedAndAFailedIngestIsReported) {
  write_config(Json::array({entry("a"), entry("b"), entry("c-unmounted"), entry("d", false),
                            Json{{"auditlog_svm", "x"}}, entry("f")}));
  service::run_processing_for_all_rows(recorder());

  EXPECT_EQ(
      ingested_,
      (std::vector<std::pair<std::string, std::string>>{
          {svm_of("a"), "audit.xml"}, {svm_of("b"), "audit.xml"}, {svm_of("f"), "audit.xml"}}));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              separator_,
                              "INFO - [TASK] Starting scheduled processing run...",
                              "INFO - - Found 6 configurations to process",
                              "INFO - [PROCESS] SVM: " + svm_of("a") + ", Log: " + log_of("a"),
                              "INFO - [PROCESS] SVM: " + svm_of("b") + ", Log: " + log_of("b"),
                              "ERROR - Error processing log for " + log_of("b") + ": boom",
                              "INFO - [PROCESS] SVM: " + svm_of("c-unmounted") +
                                  ", Log: " + log_of("c-unmounted"),
                              "WARNING - Mount point " + svm_of("c-unmounted") + " is not mounted",
                              "INFO - [PROCESS] SVM: " + svm_of("d") + ", Log: " + log_of("d"),
                              "WARNING - Log file " + log_of("d") + " does not exist",
                              R"(WARNING - Skipping invalid config: {"auditlog_svm":"x"})",
                              "INFO - [PROCESS] SVM: " + svm_of("f") + ", Log: " + log_of("f"),
                          }));
}

TEST_F(CycleHandlers, InterruptFromTheIngestIsNotAnError) {
  write_config(Json::array({entry("a"), entry("f")}));
  EXPECT_THROW(service::run_processing_for_all_rows(
                   [](const config::SvmEntry&) { throw interrupt::Interrupted{}; }),
               interrupt::Interrupted);
  EXPECT_EQ(log_.messages(logging::Level::error), std::vector<std::string>{});
}

TEST_F(CycleHandlers, ConfigurationOfTheWrongShapeLeavesTheProcessingRun) {
  struct Case {
    const char* name;
    Json svms;
    std::string error;
    std::vector<std::string> after_header;  // the run's lines after its first two
  };
  const Json a = entry("a"), f = entry("f");
  const std::string found_3 = "INFO - - Found 3 configurations to process";
  const std::string process_a = "INFO - [PROCESS] SVM: " + svm_of("a") + ", Log: " + log_of("a");
  const Case cases[] = {
      {"\"svms\" not an array",
       5,
       R"(runtime_error: "svms" in config.json is a number, not an array)",
       {}},
      {"an entry that is not an object",
       Json::array({a, 1, f}),
       "runtime_error: SVM entry 1 is a number, not an object",
       {found_3, process_a}},
      {"an \"auditlog_log\" that is not text",
       Json::array({a, {{"auditlog_svm", "s"}, {"auditlog_mount", "m"}, {"auditlog_log", 5}}, f}),
       R"(runtime_error: "auditlog_log" is a number, not text: 5)",
       {found_3, process_a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.svms);
    log_.clear();
    ingested_.clear();
    EXPECT_EQ(error_of([&] { service::run_processing_for_all_rows(recorder()); }), c.error);
    std::vector<std::string> want = {separator_,
                                     "INFO - [TASK] Starting scheduled processing run..."};
    want.insert(want.end(), c.after_header.begin(), c.after_header.end());
    EXPECT_EQ(log_.lines(), want);
    // The entries after the failing one are not visited.
    EXPECT_EQ(ingested_.size(), c.after_header.empty() ? 0u : 1u);
  }

  // A findmnt that cannot be run.
  bin_.add("findmnt", "exit 0", /*executable=*/false);
  ScopedEnv only_fakes("PATH", bin_.dir().string());
  write_config(Json::array({a}));
  ingested_.clear();
  EXPECT_EQ(error_of([&] { service::run_processing_for_all_rows(recorder()); }),
            "system_error: cannot run findmnt: Permission denied");
  EXPECT_TRUE(ingested_.empty());
}

TEST_F(CycleHandlers, TheCycleLogsWhatLeavesTheMountPassOrTheRunAndGoesOn) {
  struct Case {
    const char* name;
    Json svms;
    std::vector<std::string> want;  // the cycle's lines after its first two
  };
  const Case cases[] = {
      // The mount pass fails: no processing run in that cycle.
      {"\"svms\" not an array",
       "text",
       {R"(ERROR - Error in service cycle: "svms" in config.json is a string, not an array)"}},
      // The mount pass does not read "auditlog_log"; the processing run does.
      {"an \"auditlog_log\" that is not text",
       Json::array({Json{{"auditlog_svm", svm_of("a")},
                         {"auditlog_mount", "filer:/a"},
                         {"auditlog_log", Json::array({"a.xml"})}}}),
       {"INFO - - Checking mount status for 1 configurations", "INFO - - Mount check completed",
        separator_, "INFO - [TASK] Starting scheduled processing run...",
        "INFO - - Found 1 configurations to process",
        R"(ERROR - Error in service cycle: "auditlog_log" is a array, not text: ["a.xml"])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.svms);
    log_.clear();
    EXPECT_NO_THROW(service::run_service_cycle());
    std::vector<std::string> want = {separator_,
                                     "INFO - [PRE-CONFIG] Running scheduled mount check..."};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(log_.lines(), want);
  }
}

// The interrupt flag is process-wide: the run that sees it is a child process of its own.
using CycleHandlersDeathTest = CycleHandlers;

TEST_F(CycleHandlersDeathTest, InterruptLeavesTheCycleWithoutALineOfItsHandlers) {
  write_config(Json::array({entry("a")}));
  EXPECT_EXIT(
      {
        interrupt::set_requested_for_tests(true);
        try {
          service::run_service_cycle();
        } catch (const interrupt::Interrupted&) {
          // The mount pass was interrupted at its first findmnt; nothing else is logged.
          auto lines = log_.lines();
          bool quiet = lines.size() == 3 &&
                       lines[2] == "INFO - - Checking mount status for 1 configurations";
          std::_Exit(quiet ? 0 : 1);
        }
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(0), "");
}
