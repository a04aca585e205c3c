// EVTX logs end to end: the service binary against a real PostgreSQL reads a log written as
// EVTX like one written as XML (the same rows, in both kinds of table), and what only EVTX
// has: unchanged files known by a stat, damaged chunks, positions of an earlier version. The
// exactly-once cases that hold for both formats are in exactly_once_test.cpp.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "common/process.h"
#include "config/config.h"
#include "support/build_paths.h"
#include "support/db.h"
#include "support/ontap_evtx_log.h"
#include "support/ontap_log.h"
#include "support/service_runs.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using config::Json;

namespace {

Json entry(const fs::path& svm, const std::string& log) {
  return Json{
      {"auditlog_svm", svm.string()}, {"auditlog_mount", "filer:/svm"}, {"auditlog_log", log}};
}

void write_config(const fs::path& dir, const Json& database, const Json& svm_entry) {
  write_file(dir / "config.json",
             Json{{"database", database}, {"svms", {svm_entry, END_ENTRY}}}.dump(2));
}

void run_tool(std::vector<std::string> args) {
  auto r = process::run(args, process::Output::capture);
  ASSERT_EQ(r.exit_status, 0) << args[0] << ": " << r.err;
}

class EvtxIngest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_.add("findmnt", "exit 0");
    bin_.add("mount", "echo 'mount: refused' >&2; exit 32");
  }
  FakeBin bin_;
};

}  // namespace

TEST_F(EvtxIngest, TheSameEventsGiveTheSameRowsAsXmlAndAsEvtx) {
  // Every stored event type, unmapped ones and "Stream" objects among them, written in the
  // generator's unusual XML (references, CDATA, non-ASCII and characters beyond the BMP, line
  // breaks, offsets, decoy items in other namespaces), with times to the nanosecond.
  TempDir data;
  fs::path xml = data / "audit_last.xml";
  run_tool({testing_support::gen_auditlog_binary(), "--events", "400", "--seed", "5", "--tricky",
            "0.3", "--nanos", "--jitter", "--mix",
            "4656,4624,4625,4634,4659,4660,4663,4719,4907,4670,5145", "-o", xml.string()});
  struct Case {
    const char* name;
    const char* schema;  // nullptr: the shipped one
    bool filetime;       // SystemTime as a FILETIME, as Windows writes it, instead of text
    std::size_t chunk_records;
  };
  const Case cases[] = {
      {"shipped schema, full chunks", nullptr, false, 0},
      {"shipped schema, FILETIME times, chunks of 7", nullptr, true, 7},
      {"plain table", PLAIN_SCHEMA, false, 0},
      {"plain table, FILETIME times", PLAIN_SCHEMA, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> rows[2];
    std::string out;
    for (int evtx = 0; evtx < 2; ++evtx) {
      TempDir dir;
      fs::path svm = dir / "svm1";
      fs::create_directories(svm);
      std::string log = evtx ? "audit_last.evtx" : "audit_last.xml";
      if (evtx) {
        std::vector<std::string> args = {testing_support::xml2evtx_binary(), xml.string(),
                                         (svm / log).string()};
        if (c.filetime) args.push_back("--filetime-system-time");
        if (c.chunk_records) {
          args.push_back("--chunk-records");
          args.push_back(std::to_string(c.chunk_records));
        }
        run_tool(args);
      } else {
        fs::copy_file(xml, svm / log);
      }
      auto db =
          c.schema ? std::make_unique<TestDatabase>(c.schema) : std::make_unique<TestDatabase>();
      write_config(dir.path(), db->config_json(), entry(svm, log));
      out += read_once(dir.path());
      // Every column but the serial id and the SVM name (each run has a directory of its own).
      for (const auto& row :
           db->query("SELECT (to_jsonb(a) - 'id' - 'auditlog_svm')::text AS r FROM audit_events a "
                     "ORDER BY r")) {
        rows[evtx].push_back(row[0].value_or("NULL"));
      }
    }
    EXPECT_EQ(count_occurrences(out, " - ERROR - "), 0) << out;
    EXPECT_GT(rows[0].size(), 250u);
    EXPECT_EQ(rows[1].size(), rows[0].size());
    // The rows of each that the other lacks.
    for (int evtx = 0; evtx < 2; ++evtx) {
      std::vector<std::string> only;
      std::set_difference(rows[evtx].begin(), rows[evtx].end(), rows[1 - evtx].begin(),
                          rows[1 - evtx].end(), std::back_inserter(only));
      EXPECT_EQ(only, std::vector<std::string>{}) << (evtx ? "EVTX" : "XML") << " only";
    }
    for (const char* id :
         {"4656", "4624", "4625", "4634", "4659", "4660", "4663", "4719", "4907"}) {
      std::string key = fmt::format("\"event_id\": \"{}\"", id);
      EXPECT_TRUE(std::any_of(rows[1].begin(), rows[1].end(), [&](const std::string& r) {
        return r.find(key) != r.npos;
      })) << id;
    }
  }
}

TEST_F(EvtxIngest, AnUnchangedFileIsKnownByItsSizeAndTime) {
  // Once a read found nothing new, the position holds the file's size and modification time:
  // the next cycle compares them with a stat and reads nothing.
  TempDir dir;
  OntapEvtxLog log(dir / "svm1");
  TestDatabase db;
  write_config(dir.path(), db.config_json(), entry(dir / "svm1", "audit_last.evtx"));
  log.append(3);
  auto position = [&] {
    return db.query(
        "SELECT record_number, file_size IS NOT NULL, file_mtime_ns IS NOT NULL "
        "FROM audit_read_positions");
  };
  read_once(dir.path());
  EXPECT_EQ(position(), (std::vector<TestDatabase::Row>{{"3", "f", "f"}}));
  read_once(dir.path());
  EXPECT_EQ(position(), (std::vector<TestDatabase::Row>{{"3", "t", "t"}}));
  log.append(2);
  read_once(dir.path());
  EXPECT_EQ(position(), (std::vector<TestDatabase::Row>{{"5", "f", "f"}}));
  EXPECT_EQ(stored(db), sorted(log.written()));
}

TEST_F(EvtxIngest, ADamagedChunkIsReportedOnceAndTheRestIsStored) {
  TempDir dir;
  fs::path svm = dir / "svm1";
  OntapEvtxLog log(svm, 4);
  TestDatabase db;
  write_config(dir.path(), db.config_json(), entry(svm, "audit_last.evtx"));
  log.append(12);
  log.damage_chunk(1);  // records 5 to 8, at byte 4096 + 65536
  std::string out = read_once(dir.path());
  EXPECT_EQ(stored(db), sorted(log.written())) << out;
  EXPECT_EQ(stored(db).size(), 8u);
  ASSERT_EQ(count_occurrences(out, " - ERROR - "), 1) << out;
  std::string error =
      fmt::format("ERROR - [{}] Error reading EVTX file {} at byte 69632: corrupt chunk",
                  svm.string(), log.active().string());
  EXPECT_NE(out.find(error), std::string::npos) << out;
  EXPECT_NE(read_file(dir / "varn_logging.log").find(error), std::string::npos);

  // The damage is behind the position: later reads neither report it nor store anything twice.
  log.append(3);
  out = read_once(dir.path());
  EXPECT_EQ(stored(db), sorted(log.written())) << out;
  EXPECT_EQ(count_occurrences(out, " - ERROR - "), 0) << out;

  // Damage in the last chunk of the active file may be a chunk being written: it waits, without
  // an ERROR, until the file is rotated, and is then reported once.
  log.append(5);        // 20 records: chunk 3 holds records 13 to 16, chunk 4 the rest
  log.damage_chunk(4);  // at byte 4096 + 4 * 65536
  out = read_once(dir.path()) + read_once(dir.path());
  EXPECT_EQ(stored(db), sorted(log.written())) << out;
  EXPECT_EQ(count_occurrences(out, " - ERROR - "), 0) << out;
  log.rotate();
  out = read_once(dir.path());
  EXPECT_EQ(count_occurrences(out, " - ERROR - "), 1) << out;
  EXPECT_NE(out.find("at byte 266240: corrupt chunk"), std::string::npos) << out;
  out = read_once(dir.path());
  EXPECT_EQ(count_occurrences(out, " - ERROR - "), 0) << out;
  EXPECT_EQ(stored(db), sorted(log.written())) << out;
}

TEST_F(EvtxIngest, AFileThatIsNeitherFormatIsAClearError) {
  struct Case {
    const char* name;
    const char* schema;  // nullptr: the shipped one
  };
  const Case cases[] = {{"shipped schema", nullptr}, {"plain table", PLAIN_SCHEMA}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path svm = dir / "svm1";
    fs::create_directories(svm);
    // Looks like neither: no EVTX signature, no XML root element.
    write_file(svm / "audit_last.evtx", std::string("ElfChnk\0", 8) + std::string(3000, '\x7f'));
    auto db =
        c.schema ? std::make_unique<TestDatabase>(c.schema) : std::make_unique<TestDatabase>();
    write_config(dir.path(), db->config_json(), entry(svm, "audit_last.evtx"));
    std::string out = read_once(dir.path());
    ASSERT_EQ(count_occurrences(out, " - ERROR - "), 1) << out;
    auto at =
        out.find("ERROR - Error parsing XML file " + (svm / "audit_last.evtx").string() + ": ");
    ASSERT_NE(at, std::string::npos) << out;
    std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(": line 1, column 7 (the file is neither EVTX nor XML)")) << line;
    EXPECT_EQ(stored(*db), std::vector<std::string>{});
  }
}

TEST_F(EvtxIngest, APositionsTableOfAnEarlierVersionIsUpgradedWithItsPositions) {
  // The table as the previous version made it, holding the position of an XML log: running
  // the schema again adds the columns for EVTX, and the log is read on from its position.
  TempDir dir;
  OntapLog log(dir / "svm1");
  TestDatabase db;
  write_config(dir.path(), db.config_json(), entry(dir / "svm1", "audit_last.xml"));
  log.append(10);
  read_once(dir.path());
  db.query("ALTER TABLE audit_read_positions DROP COLUMN record_number, DROP COLUMN file_mtime_ns");
  db.query(TestDatabase::shipped_schema());
  log.append(3);
  std::string out = read_once(dir.path());
  EXPECT_EQ(stored(db), sorted(log.written())) << out;
  EXPECT_NE(out.find("- Found: 3 | New: 3 | Skip(time): 0"), std::string::npos) << out;
  EXPECT_EQ(db.query("SELECT count(*) FROM audit_read_positions WHERE record_number IS NULL"),
            (std::vector<TestDatabase::Row>{{"1"}}));
}
