// Damage at the end of an active EVTX log may be a chunk that ONTAP is writing, so it waits
// for the next cycle without an ERROR; when the next cycle finds it still there, it is one
// WARNING and a failed ingest, and never silence.
#include <gtest/gtest.h>

#include <regex>

#include "common/log.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "service/cycle.h"
#include "support/db.h"
#include "support/ontap_evtx_log.h"
#include "support/support.h"

using namespace testing_support;
using config::Json;

namespace {

// Failed ingests of `svm` so far, from the service's own counters.
long failed_ingests(const std::string& svm) {
  std::string text = metrics::scrape();
  std::smatch m;
  std::regex line("svm_audit_ingests_total\\{[^}]*result=\"failed\"[^}]*svm=\"" +
                  std::regex_replace(svm, std::regex(R"([.^$|()\[\]{}*+?\\/])"), R"(\$&)") +
                  "\"[^}]*\\} (\\d+)");
  return std::regex_search(text, m, line) ? std::stol(m[1]) : 0;
}

}  // namespace

TEST(EvtxActiveDamage, PersistingDamageIsAWarningOnceAndAFailureAtEachCycle) {
  struct Case {
    const char* name;
    int records;  // good records before the garbage
  };
  for (const Case c : {Case{"nothing readable after the file header", 0},
                       Case{"garbage after three records", 3}}) {
    SCOPED_TRACE(c.name);
    TempDir work;
    FakeBin bin;
    bin.add("findmnt", "exit 0");
    TestDatabase db{TestDatabase::shipped_schema()};
    fs::path dir = work / "svm1";
    OntapEvtxLog log(dir, 3);
    log.append(c.records);
    if (c.records == 0) {
      evtx_writer::Writer w(log.active().string(), {});
      w.finish();
    }
    // A chunk of bytes that are no chunk at all, after the last good one.
    std::uint64_t garbage_at = fs::file_size(log.active());
    write_file(log.active(), read_file(log.active()) + std::string(65536, '\x7f'));
    Json svms = Json::array({{{"auditlog_svm", dir.string()},
                              {"auditlog_mount", "filer:/svm"},
                              {"auditlog_log", "audit_last.evtx"}}});
    write_file(work / "config.json", Json{{"database", db.config_json()}, {"svms", svms}}.dump());
    ScopedCwd cwd(work.path());

    std::vector<std::string> warnings;
    std::vector<long> failed;
    for (int cycle = 0; cycle < 3; ++cycle) {
      logging::ScopedSink sink;
      long before = failed_ingests(dir.string());
      service::run_processing_for_all_rows();
      EXPECT_EQ(sink.messages(logging::Level::error), std::vector<std::string>{});
      for (auto& w : sink.messages(logging::Level::warning)) warnings.push_back(w);
      failed.push_back(failed_ingests(dir.string()) - before);
    }
    // The first cycle gives the writer time; the next ones say what they find.
    EXPECT_EQ(failed, (std::vector<long>{0, 1, 1}));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], fmt::format("[{}] {}: nothing readable from byte {} on since the last "
                                       "cycle (a damaged or unfinished chunk); it is read again "
                                       "at every cycle",
                                       dir.string(), log.active().string(), garbage_at));
    EXPECT_EQ(db.query("SELECT count(*) FROM audit_events")[0][0], std::to_string(c.records));
  }
}
