// What a processing run costs when little or nothing is new, with the shipped schema: an
// unchanged log is not parsed, a grown one is parsed from where the last read stopped, and
// one connection serves every entry of the run.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "common/log.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "service/cycle.h"
#include "support/db.h"
#include "support/ontap_log.h"
#include "support/support.h"

using namespace testing_support;
using config::Json;

namespace {

constexpr int ENTRIES = 3;

class SteadyCycle : public ::testing::Test {
 protected:
  TempDir work_;
  FakeBin bin_;
  TestDatabase db_{TestDatabase::shipped_schema()};
  std::vector<std::unique_ptr<OntapLog>> logs_;

  void SetUp() override {
    bin_.add("findmnt", "exit 0");
    Json svms = Json::array();
    for (int i = 0; i < ENTRIES; ++i) {
      fs::path dir = work_ / ("svm" + std::to_string(i));
      logs_.push_back(std::make_unique<OntapLog>(dir));
      svms.push_back({{"auditlog_svm", dir.string()},
                      {"auditlog_mount", "filer:/svm"},
                      {"auditlog_log", "audit_last.xml"}});
    }
    write_file(work_ / "config.json", Json{{"database", db_.config_json()}, {"svms", svms}}.dump());
  }

  // Events read so far, per entry, from the service's own counters.
  static std::map<std::string, long> events_read() {
    static const std::regex line(R"re(svm_audit_events_read_total\{svm="([^"]*)"\} (\d+))re");
    std::map<std::string, long> out;
    std::string text = metrics::scrape();
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      out[(*it)[1]] = std::stol((*it)[2]);
    }
    return out;
  }

  // Sessions opened on the test database so far.
  long sessions() {
    return std::stol(
        *db_.query("SELECT sessions FROM pg_stat_database"
                   " WHERE datname = current_database()")[0][0]);
  }

  long stored() { return std::stol(*db_.query("SELECT count(*) FROM audit_events")[0][0]); }

  std::string svm(int i) const { return (work_ / ("svm" + std::to_string(i))).string(); }
};

}  // namespace

TEST_F(SteadyCycle, ReadsOnlyWhatIsNewOnOneConnection) {
  ScopedCwd cwd(work_.path());
  for (auto& log : logs_) log->append(20);
  service::run_processing_for_all_rows();
  ASSERT_EQ(stored(), 20 * ENTRIES);

  struct Step {
    const char* name;
    int grown;  // the entry whose log gets new events, or -1
    int added;
  };
  for (const Step step : {Step{"nothing new", -1, 0}, Step{"one log grew", 1, 3}}) {
    SCOPED_TRACE(step.name);
    if (step.grown >= 0) logs_[step.grown]->append(step.added);
    auto read_before = events_read();
    long sessions_before = sessions();
    long stored_before = stored();

    service::run_processing_for_all_rows();

    auto read_after = events_read();
    for (int i = 0; i < ENTRIES; ++i) {
      SCOPED_TRACE(svm(i));
      // Only the new bytes are parsed: an unchanged log costs no event at all.
      EXPECT_EQ(read_after[svm(i)] - read_before[svm(i)], i == step.grown ? step.added : 0);
    }
    EXPECT_EQ(stored(), stored_before + step.added);
    EXPECT_EQ(sessions() - sessions_before, 1) << "one connection serves the whole run";
  }
}

TEST_F(SteadyCycle, TablesOfAnEarlierScriptAreNamedOncePerRunAndStillStoredInto) {
  // The positions table as the script made it before EVTX logs were read.
  db_.query(
      "ALTER TABLE audit_read_positions DROP COLUMN record_number, DROP COLUMN file_mtime_ns");
  ScopedCwd cwd(work_.path());
  for (auto& log : logs_) log->append(5);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    logging::ScopedSink log;
    service::run_processing_for_all_rows();
    auto warnings = log.messages(logging::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(
        warnings[0].rfind("The tables were made by an earlier sql/schema.sql: run it again", 0), 0u)
        << warnings[0];
    EXPECT_EQ(log.messages(logging::Level::error), std::vector<std::string>{});
    EXPECT_EQ(stored(), 5 * ENTRIES) << "stored the simple way, and not again";
  }
}

TEST_F(SteadyCycle, EntriesGoOnFromTheirOwnPositionsAndTellWhatAnotherCollectorStored) {
  ScopedCwd cwd(work_.path());
  for (int i = 0; i < ENTRIES; ++i) logs_[i]->append(5 + i);
  service::run_processing_for_all_rows();
  ASSERT_EQ(stored(), 5 + 6 + 7);
  service::run_processing_for_all_rows();  // nothing new: the newest stored times are known
  // Another collector reads entry 1's new events (on a connection of its own, as another
  // process would); entry 2's new events are this run's to store.
  logs_[1]->append(2);
  service::process_log_entry(svm(1), "audit_last.xml");
  logs_[2]->append(3);
  ASSERT_EQ(stored(), 5 + 6 + 7 + 2);
  auto newest = [this](int i) {
    return *db_.query(
        "SELECT to_char(max(time_created) AT TIME ZONE 'UTC',"
        " 'YYYY-MM-DD HH24:MI:SS') FROM audit_events WHERE auditlog_svm = '" +
        svm(i) + "'")[0][0];
  };
  std::vector<std::string> want;
  for (int i = 0; i < ENTRIES; ++i) want.push_back("- Last event: " + newest(i));

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    logging::ScopedSink log;
    service::run_processing_for_all_rows();
    std::vector<std::string> told;
    for (const std::string& line : log.messages(logging::Level::info)) {
      if (line.rfind("- Last event: ", 0) == 0) told.push_back(line);
    }
    EXPECT_EQ(told, want);
    EXPECT_EQ(log.messages(logging::Level::error), std::vector<std::string>{});
    for (int i = 0; i < ENTRIES; ++i) {
      SCOPED_TRACE(svm(i));
      EXPECT_EQ(*db_.query("SELECT count(*) FROM audit_events WHERE auditlog_svm = '" + svm(i) +
                           "'")[0][0],
                std::to_string(logs_[i]->written().size()));
    }
    want[2] = "- Last event: " + newest(2);  // what this run stored for entry 2
  }
}

TEST_F(SteadyCycle, TheMountPassAnswersTheRunOnlyWhenTheTableTakesEachEventOnce) {
  TestDatabase plain(PLAIN_SCHEMA);
  fs::path calls = work_ / "findmnt-calls";
  bin_.add("findmnt", "printf '%s\\n' \"$*\" >> '" + calls.string() + "'; exit 0");
  ScopedCwd cwd(work_.path());
  for (auto& log : logs_) log->append(2);
  struct Case {
    const char* name;
    Json database;
    int tested_by_the_run;  // entries whose mount the processing run tests with findmnt
  };
  const Case cases[] = {
      {"shipped schema", db_.config_json(), 1},  // the first, before the table is seen
      {"41 columns", plain.config_json(), ENTRIES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json config = Json::parse(read_file(work_ / "config.json"));
    config["database"] = c.database;
    write_file(work_ / "config.json", config.dump());
    for (const char* cycle : {"all new", "nothing new"}) {
      SCOPED_TRACE(cycle);
      fs::remove(calls);
      service::run_service_cycle();
      std::vector<std::string> want;
      for (int i = 0; i < ENTRIES; ++i) want.push_back("-n -m " + svm(i));  // the mount pass
      for (int i = 0; i < c.tested_by_the_run; ++i) want.push_back("-n -m " + svm(i));
      EXPECT_EQ(split_lines(read_file(calls)), want);
    }
  }
  EXPECT_EQ(stored(), 2 * ENTRIES);
}
