// Exactly-once ingest end to end: the service binary against a real PostgreSQL with the
// shipped schema, while the ONTAP side appends, rotates, rewrites and damages its log.
// Each read is one run of the service (start, first cycle, orderly stop) unless a test
// says otherwise, so restarts are part of every case.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "config/config.h"
#include "support/build_paths.h"
#include "support/cut_proxy.h"
#include "support/db.h"
#include "support/ontap_evtx_log.h"
#include "support/ontap_log.h"
#include "support/service_runs.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using config::Json;

namespace {

// The two formats ONTAP writes. The cases that hold for both run on each.
struct Format {
  const char* name;
  const char* log;  // the active log's name
  bool evtx;
  // The ONTAP side of the log in dir; `chunk_records` records at most to an EVTX chunk (0: as
  // many as fit).
  std::unique_ptr<OntapSide> make(const fs::path& dir, std::size_t chunk_records) const {
    if (evtx) return std::make_unique<OntapEvtxLog>(dir, chunk_records);
    return std::make_unique<OntapLog>(dir);
  }
};
const Format FORMATS[] = {{"XML", "audit_last.xml", false}, {"EVTX", "audit_last.evtx", true}};

class ExactlyOnce : public ::testing::Test {
 protected:
  TempDir work_;
  FakeBin bin_;
  fs::path svm_ = work_ / "svm1";
  OntapLog ontap_{svm_};

  void SetUp() override {
    bin_.add("findmnt", "exit 0");
    bin_.add("mount", "echo 'mount: refused' >&2; exit 32");
  }

  Json entry() const {
    return Json{{"auditlog_svm", svm_.string()},
                {"auditlog_mount", "filer:/svm1"},
                {"auditlog_log", "audit_last.xml"}};
  }

  void write_config(const Json& database, const fs::path& dir) const {
    write_file(dir / "config.json",
               Json{{"database", database}, {"svms", {entry(), END_ENTRY}}}.dump(2));
  }

  // The configuration of an entry whose log, `format`'s, is in dir/svm1.
  static void write_config(const Json& database, const fs::path& dir, const Format& format) {
    Json svm{{"auditlog_svm", (dir / "svm1").string()},
             {"auditlog_mount", "filer:/svm1"},
             {"auditlog_log", format.log}};
    write_file(dir / "config.json",
               Json{{"database", database}, {"svms", {svm, END_ENTRY}}}.dump(2));
  }

  // The messages of the ERROR lines of a run's output, each from its first line only.
  static std::vector<std::string> errors(const std::string& out) {
    std::vector<std::string> messages;
    const std::string marker = " - ERROR - ";
    for (const auto& line : split_lines(out)) {
      if (auto at = line.find(marker); at != std::string::npos) {
        messages.push_back(line.substr(at + marker.size()));
      }
    }
    return messages;
  }
};

}  // namespace

TEST_F(ExactlyOnce, EveryEventOnceWhateverOntapDoesBetweenReads) {
  using Read = std::function<void()>;
  struct Case {
    const char* name;
    const char* only;           // the one format the case is about; nullptr: both
    std::size_t chunk_records;  // EVTX: records to a chunk at most, 0 as many as fit
    std::function<void(OntapSide&, const Read& read)> steps;
  };
  auto xml = [](OntapSide& log) -> OntapLog& { return dynamic_cast<OntapLog&>(log); };
  const Case cases[] = {
      {"the active file grows in place (EVTX: in its last chunk, the size stays)", nullptr, 0,
       [](OntapSide& log, const Read& read) {
         log.append(20);
         read();
         read();  // nothing new: from now on a stat tells the file has not changed
         log.append(15);
         read();
         log.append(1);
         read();
       }},
      {"records filling their chunk and new chunks", "EVTX", 4,
       [](OntapSide& log, const Read& read) {
         log.append(6);
         read();
         log.append(11);
         read();
       }},
      {"records appended, then the file rotated, before the next read", nullptr, 5,
       [](OntapSide& log, const Read& read) {
         log.append(12);
         read();
         log.append(9);
         log.rotate();
         log.append(4);
         read();
       }},
      {"several rotations between two reads", nullptr, 4,
       [](OntapSide& log, const Read& read) {
         log.append(5);
         read();
         for (int i = 0; i < 3; ++i) {
           log.append(6);
           log.rotate();
         }
         log.append(3);
         read();
       }},
      {"older records consolidated late", nullptr, 0,
       [](OntapSide& log, const Read& read) {
         log.append(10);
         read();
         log.append(5, true);
         read();
       }},
      {"caught in the middle of an append", nullptr, 4,
       [](OntapSide& log, const Read& read) {
         log.append(5);
         log.append_partial();
         read();
         log.finish_partial();
         log.append(2);
         read();
       }},
      {"a second event at the same microsecond as the newest stored one", "XML", 0,
       [&](OntapSide& log, const Read& read) {
         log.append(3);
         read();
         xml(log).append_same_instant();
         read();
       }},
      {"copied and truncated instead of renamed", "XML", 0,
       [&](OntapSide& log, const Read& read) {
         log.append(10);
         read();
         log.append(4);
         xml(log).copy_truncate();
         log.append(2);
         read();
       }},
      {"rewritten to a new inode", "XML", 0,
       [&](OntapSide& log, const Read& read) {
         log.append(10);
         read();
         xml(log).rewrite(3);
         read();
       }},
  };
  for (const Format& format : FORMATS) {
    for (const auto& c : cases) {
      if (c.only != nullptr && std::string(c.only) != format.name) continue;
      SCOPED_TRACE(fmt::format("{}: {}", format.name, c.name));
      TempDir dir;
      auto log = format.make(dir / "svm1", c.chunk_records);
      TestDatabase db;
      write_config(db.config_json(), dir.path(), format);
      std::string out;
      c.steps(*log, [&] {
        out += read_once(dir.path());
        // What a reader can get at this moment is stored, once; the record being written
        // aside.
        auto ids = stored(db);
        EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end()) << out;
        EXPECT_EQ(ids, sorted(log->written())) << out;
      });
      EXPECT_EQ(count_occurrences(out, " - ERROR - "), 0) << out;
    }
  }
}

TEST_F(ExactlyOnce, ADamagedRecordCostsThatRecordAlone) {
  TestDatabase db;
  write_config(db.config_json(), work_.path());
  ontap_.append(5);
  ontap_.append_damaged(6);  // the bad record, then six good ones
  std::string out = read_once(work_.path());
  EXPECT_EQ(stored(db), sorted(ontap_.written())) << out;
  EXPECT_EQ(stored(db).size(), 11u);
  ASSERT_EQ(count_occurrences(out, " - ERROR - "), 1) << out;
  std::string error = "ERROR - Error parsing XML file " + ontap_.active().string() + ": ";
  auto at = out.find(error);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find(" at byte ", at), std::string::npos) << out;
  EXPECT_NE(read_file(work_ / "varn_logging.log").find(error), std::string::npos);

  // The damaged record is behind the position: later reads neither report nor store it.
  ontap_.append(2);
  out = read_once(work_.path());
  EXPECT_EQ(stored(db), sorted(ontap_.written())) << out;
  EXPECT_EQ(count_occurrences(out, " - ERROR - "), 0) << out;
}

TEST_F(ExactlyOnce, RotationBetweenTwoCyclesOfARunningService) {
  TestDatabase db;
  write_config(db.config_json(), work_.path());
  ontap_.append(10);
  ServiceProcess svc(work_.path());
  ASSERT_TRUE(svc.wait_for_output(END_LINE, 60s, 2)) << svc.out();
  ontap_.append(7);
  ontap_.rotate();
  ontap_.append(3);
  ASSERT_TRUE(svc.wait_for_output(END_LINE, 60s, 4)) << svc.out();
  svc.signal(SIGINT);
  EXPECT_EQ(svc.wait(10s), 0);
  EXPECT_EQ(stored(db), sorted(ontap_.written())) << svc.out();
  EXPECT_NE(svc.out().find("- Reading archive "), std::string::npos) << svc.out();
}

TEST_F(ExactlyOnce, AFirstReadStartsFromTheActiveLog) {
  // Archives rotated before the service ever ran are history it was not asked to load;
  // once it has read the entry, every later archive is read.
  for (const Format& format : FORMATS) {
    SCOPED_TRACE(format.name);
    TempDir dir;
    auto log = format.make(dir / "svm1", 3);
    TestDatabase db;
    write_config(db.config_json(), dir.path(), format);
    log->append(7);
    log->rotate();
    std::vector<std::string> history = log->written();
    log->append(3);
    std::string out = read_once(dir.path());
    log->append(2);
    log->rotate();
    log->append(1);
    out += read_once(dir.path());
    std::vector<std::string> want;
    for (const auto& id : log->written()) {
      if (std::find(history.begin(), history.end(), id) == history.end()) want.push_back(id);
    }
    EXPECT_EQ(stored(db), sorted(want)) << out;
    if (format.evtx) {
      // The EVTX archive left alone is known by its last record: a stat from then on.
      EXPECT_EQ(db.query("SELECT record_number, byte_offset FROM audit_read_positions "
                         "WHERE file_name LIKE '%_0000000001.evtx'"),
                (std::vector<TestDatabase::Row>{{"7", "135168"}}));
    }
  }
}

TEST_F(ExactlyOnce, TwoInstancesStoreEachEventOnce) {
  TestDatabase db;
  TempDir other;
  write_config(db.config_json(), work_.path());
  write_config(db.config_json(), other.path());
  ontap_.append(3000);
  {
    ServiceProcess a(work_.path());
    ServiceProcess b(other.path());
    for (ServiceProcess* svc : {&a, &b}) {
      ASSERT_TRUE(svc->wait_for_output(END_LINE, 60s, 2)) << svc->out();
    }
    ontap_.append(500);
    ontap_.rotate();
    ontap_.append(500);
    for (ServiceProcess* svc : {&a, &b}) {
      ASSERT_TRUE(svc->wait_for_output(END_LINE, 60s, 4)) << svc->out();
      svc->signal(SIGINT);
      EXPECT_EQ(svc->wait(10s), 0);
    }
  }
  EXPECT_EQ(stored(db), sorted(ontap_.written()));
  VerifyRun trail = verify_trail(work_.path());
  EXPECT_EQ(trail.status, 0) << trail.out;
}

TEST_F(ExactlyOnce, StoppedInTheMiddleOfABatchGoesOnWhereItStopped) {
  struct Case {
    const char* name;
    int signal;
  };
  const Case cases[] = {
      {"SIGINT while a batch is on its way", SIGINT},
      {"kill -9 between the insert and the commit", SIGKILL},
      {"the database connection lost in the middle of a batch", 0},
  };
  for (const Format& format : FORMATS) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", format.name, c.name));
      TempDir dir;
      auto log = format.make(dir / "svm1", 0);
      TestDatabase db;
      write_config(db.config_json(), dir.path(), format);
      log->append(12000);  // batches of 5000: the third event batch is held
      hold_batch_at(db, 11000);
      std::string out;
      {
        ServiceProcess svc(dir.path());
        ASSERT_TRUE(batch_held(db)) << svc.out();
        if (c.signal != 0) {
          svc.signal(c.signal);
          svc.wait(10s);
        } else {
          db.query("SELECT pg_terminate_backend(pid) FROM " + HELD);
          EXPECT_TRUE(svc.wait_for_output(END_LINE, 60s, 2)) << svc.out();
          EXPECT_NE(svc.out().find("General database error during insertion batch"),
                    std::string::npos)
              << svc.out();
          svc.signal(SIGINT);
          svc.wait(10s);
        }
        out = svc.out();
      }
      release_held(db);
      EXPECT_EQ(stored(db).size(), 10000u) << out;  // the two batches committed before
      out = read_once(dir.path());
      EXPECT_EQ(stored(db), sorted(log->written())) << out;
      EXPECT_NE(out.find("- Database Inserted 2000 rows"), std::string::npos) << out;
      VerifyRun trail = verify_trail(dir.path());
      EXPECT_EQ(trail.status, 0) << trail.out;
    }
  }
}

TEST_F(ExactlyOnce, NothingIsStoredWhileWhatIsStoredCannotBeRead) {
  // A role that may insert but not read: what is stored cannot be known, so nothing is
  // stored (storing blind would store the whole log again at every cycle).
  struct Case {
    const char* name;
    const char* schema;  // nullptr: the shipped one
  };
  const Case cases[] = {{"shipped schema", nullptr}, {"plain table", PLAIN_SCHEMA}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    svm_ = dir / "svm1";
    OntapLog log(svm_);
    auto db =
        c.schema ? std::make_unique<TestDatabase>(c.schema) : std::make_unique<TestDatabase>();
    std::string role = db->name() + "_writer";
    db->query(
        fmt::format("CREATE ROLE {0} LOGIN PASSWORD 'writer'; GRANT INSERT ON audit_events TO {0};"
                    "GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO {0};"
                    "DO $$ BEGIN IF to_regclass('audit_read_positions') IS NOT NULL THEN "
                    "GRANT SELECT, INSERT, UPDATE, DELETE ON audit_read_positions TO {0};"
                    "GRANT SELECT, INSERT ON audit_chain TO {0}; END IF; END $$",
                    role));
    Json database = db->config_json();
    database["user"] = role;
    database["password"] = "writer";
    write_config(database, dir.path());
    log.append(5);
    std::string out = read_once(dir.path()) + read_once(dir.path());
    EXPECT_EQ(stored(*db), std::vector<std::string>{}) << out;
    EXPECT_EQ(count_occurrences(out, "- Processing error: "), 2) << out;
    if (c.schema != nullptr) {
      for (const char* line : {"ERROR - Database error fetching max time: ",
                               "INFO - - No previous events found in database",
                               "INFO - - Found: 5 | New: 5 | Skip(time): 0",
                               "ERROR - - Processing error: nothing was stored, because the "
                               "events already stored could not be read"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
      }
    }
    // Once it may read, each event is stored once.
    db->query(fmt::format("GRANT SELECT ON audit_events TO {}", role));
    out = read_once(dir.path());
    EXPECT_EQ(stored(*db), sorted(log.written())) << out;
    db.reset();
    TestDatabase::run_on_server(fmt::format("DROP ROLE {}", role));
  }
}

TEST_F(ExactlyOnce, ConnectionLostWhileUndoingARefusedRowLeavesTheBatchToTheNextCycle) {
  // The table refuses e3, so the batch is stored again row by row; the proxy ends the
  // connection when that pass undoes e3, before the batch is committed.
  const std::string refused =
      "[{svm}] Database insertion error for event ID 4663: ERROR:  new row for relation "
      "\"audit_events\" violates check constraint \"not_e3\"";
  const std::string lost =
      "[{svm}] General database error during insertion batch: server closed the connection "
      "unexpectedly";
  struct Case {
    const char* name;
    const char* schema;               // nullptr: the shipped one
    std::vector<std::string> errors;  // the beginnings of the lost cycle's ERROR lines
  };
  const Case cases[] = {
      {"plain table, stored after the newest event time",
       PLAIN_SCHEMA,
       {refused, lost, "- Processing error: "}},
      {"shipped schema, stored with the read position", nullptr, {refused, lost}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    svm_ = dir / "svm1";
    auto line = [&](const std::string& format) {
      return fmt::format(fmt::runtime(format), fmt::arg("svm", svm_.string()));
    };
    OntapLog log(svm_);
    auto db =
        c.schema ? std::make_unique<TestDatabase>(c.schema) : std::make_unique<TestDatabase>();
    db->query("ALTER TABLE audit_events ADD CONSTRAINT not_e3 CHECK (object_name <> 'e3')");
    log.append(6);
    std::string out;
    {
      CutProxy proxy("ROLLBACK TO SAVEPOINT svmac_row");
      write_config(proxy.route(db->config_json()), dir.path());
      out = read_once(dir.path());  // and the service goes on to stop normally
      EXPECT_EQ(proxy.cuts(), 1) << out;
    }
    EXPECT_EQ(stored(*db), std::vector<std::string>{}) << out;
    auto lost_cycle = errors(out);
    ASSERT_EQ(lost_cycle.size(), c.errors.size()) << out;
    for (std::size_t k = 0; k < lost_cycle.size(); ++k) {
      EXPECT_EQ(lost_cycle[k].rfind(line(c.errors[k]), 0), 0u) << lost_cycle[k];
    }

    // The next cycle, on a connection that holds, stores each event once but e3.
    write_config(db->config_json(), dir.path());
    out = read_once(dir.path());
    std::vector<std::string> want = log.written();
    std::erase(want, "e3");
    EXPECT_EQ(stored(*db), sorted(want)) << out;
    // One line: the server's DETAIL follows on it, escaped.
    auto left = errors(out);
    ASSERT_EQ(left.size(), 1u) << out;
    EXPECT_EQ(left[0].rfind(line(refused) + "\\nDETAIL:  Failing row contains (", 0), 0u) << out;
  }
}

TEST_F(ExactlyOnce, UpgradingATableFromAnEarlierVersionStoresNothingTwice) {
  struct Case {
    const char* name;
    std::string schema;
    bool tagged;  // the earlier version filled auditlog_svm
  };
  const Case cases[] = {
      {"plain table, rows without an SVM name", PLAIN_SCHEMA, false},
      {"rows tagged with their SVM",
       std::string(PLAIN_SCHEMA) + "ALTER TABLE audit_events ADD COLUMN auditlog_svm text;", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    svm_ = dir / "svm1";
    OntapLog log(svm_);
    TestDatabase db(c.schema);
    write_config(db.config_json(), dir.path());
    log.append(10);
    std::string out = read_once(dir.path());  // the earlier version's way: a watermark
    ASSERT_EQ(stored(db).size(), 10u) << out;
    if (c.tagged) {
      // An earlier version could store an event twice; the upgrade keeps one.
      db.query("INSERT INTO audit_events SELECT * FROM audit_events WHERE object_name = 'e3'");
    }
    log.append(5);
    log.rotate();
    log.append(2);

    db.query(TestDatabase::shipped_schema());
    db.query(TestDatabase::shipped_schema());  // and again: nothing changes
    out = read_once(dir.path());
    EXPECT_EQ(stored(db), sorted(log.written())) << out;
    log.append(3);
    out = read_once(dir.path());
    EXPECT_EQ(stored(db), sorted(log.written())) << out;
  }
}

TEST_F(ExactlyOnce, TablesOfThePreviousSchemaStoreNothingTwiceThroughTheUpgrade) {
  // Until sql/schema.sql is run again, tables made by the previous release are written the
  // simple way (events newer than the newest stored); running it must leave every event
  // stored once when reading with positions begins.
  const std::string previous =
      read_file(fs::path(testing_support::source_dir()) / "tests/support/previous_schema.sql");
  // The previous release stored an event twice, both without a key.
  const std::string keyless_copy_of_e3 =
      "UPDATE audit_events SET event_key = NULL;"
      "CREATE TEMP TABLE e3 AS SELECT * FROM audit_events WHERE object_name = 'e3';"
      "UPDATE e3 SET id = nextval('audit_events_id_seq');"
      "INSERT INTO audit_events SELECT * FROM e3";
  struct Case {
    const char* name;
    std::string schema;
    const char* before;       // run before the first read, when given
    const char* after_first;  // run after it, when given: what an earlier service left
  };
  const Case cases[] = {
      {"tables of the previous release", previous, nullptr, nullptr},
      {"rows the previous release stored without keys, one twice", previous, nullptr,
       keyless_copy_of_e3.c_str()},
      {"positions table dropped", TestDatabase::shipped_schema(), "DROP TABLE audit_read_positions",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    svm_ = dir / "svm1";
    OntapLog log(svm_);
    TestDatabase db(c.schema);
    if (c.before != nullptr) db.query(c.before);
    write_config(db.config_json(), dir.path());
    log.append(10);
    std::string out = read_once(dir.path());
    EXPECT_NE(out.find("WARNING - The tables were made by an earlier sql/schema.sql"),
              std::string::npos)
        << out;
    if (c.after_first != nullptr) db.query(c.after_first);
    log.append(5);
    out = read_once(dir.path());
    std::vector<std::string> want = log.written();
    if (c.after_first != nullptr) want.push_back("e3");
    ASSERT_EQ(stored(db), sorted(want)) << out;
    if (c.after_first == nullptr) {
      EXPECT_EQ(db.query("SELECT count(*) FROM audit_events WHERE event_key IS NULL")[0][0], "0")
          << "every row stored the simple way carries its key";
    }

    db.query(TestDatabase::shipped_schema());
    db.query(TestDatabase::shipped_schema());  // and again: nothing changes
    log.append(3);
    log.rotate();
    log.append(2);
    out = read_once(dir.path());
    EXPECT_EQ(stored(db), sorted(log.written())) << out;
    EXPECT_EQ(db.query("SELECT count(*) FROM audit_events WHERE event_key IS NULL")[0][0], "0");
    EXPECT_EQ(out.find("earlier sql/schema.sql"), std::string::npos) << out;
    for (const char* line : {"- Inserted 5 events", "- Already stored: 15 events"}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    // The chain begins with the upgrade; the rows stored before it are not part of it.
    VerifyRun trail = verify_trail(dir.path());
    EXPECT_EQ(trail.status, 0) << trail.out;
  }
}

TEST_F(ExactlyOnce, AConnectionThatVanishesMidCopyEndsAndTheServerLetsTheEntryGo) {
  TestDatabase db;
  ontap_.append(6);
  std::optional<CutProxy> proxy;
  proxy.emplace("\te3\t", CutProxy::Cut::black_hole);  // in the middle of the batch's rows
  Json database = proxy->route(db.config_json());
  // Small bounds, so that the test takes seconds rather than minutes.
  database.update({{"keepalives_idle", 1},
                   {"keepalives_interval", 1},
                   {"keepalives_count", 2},
                   {"tcp_user_timeout", 2000}});
  write_config(database, work_.path());
  auto started = std::chrono::steady_clock::now();
  ServiceProcess svc(work_.path());
  ASSERT_TRUE(svc.wait_for_output("General database error during insertion batch", 60s))
      << svc.out();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << svc.out();
  EXPECT_EQ(proxy->cuts(), 1);
  // The next cycle goes straight to the server, which must have ended the session that
  // vanished, and with it the entry's lock (the proxy keeps its side open meanwhile).
  write_config(db.config_json(), work_.path());
  ASSERT_TRUE(svc.wait_for_output("- Inserted 6 events", 60s)) << svc.out();
  svc.signal(SIGINT);
  EXPECT_EQ(svc.wait(10s), 0);
  proxy.reset();
  EXPECT_EQ(stored(db), sorted(ontap_.written())) << svc.out();
  EXPECT_EQ(svc.out().find("Another instance is reading"), std::string::npos) << svc.out();
}

TEST_F(ExactlyOnce, ADatabaseThatStopsAnsweringMidCopyIsGivenUpAndTheRunGoesOn) {
  // The path to the server stops in the middle of svm1's batch while both ends stay up: the
  // proxy forwards nothing more on that connection, and the kernel acknowledges what fits
  // its buffers. Keepalives and tcp_user_timeout see nothing wrong there.
  TestDatabase db;
  ontap_.append(6);
  fs::path svm2 = work_ / "svm2";
  OntapLog second(svm2);
  second.append(2);
  CutProxy proxy("\te3\t", CutProxy::Cut::freeze);  // in the middle of svm1's rows
  Json svm2_entry{{"auditlog_svm", svm2.string()},
                  {"auditlog_mount", "filer:/svm2"},
                  {"auditlog_log", "audit_last.xml"}};
  write_file(work_ / "config.json", Json{{"database", proxy.route(db.config_json())},
                                         {"database_stall_timeout", 3},
                                         {"svms", {entry(), svm2_entry, END_ENTRY}}}
                                        .dump(2));
  auto stored_of = [&db](const fs::path& svm) {
    std::vector<std::string> ids;
    for (const auto& row : db.query(fmt::format(
             "SELECT object_name FROM audit_events WHERE auditlog_svm = '{}' ORDER BY 1",
             svm.string()))) {
      ids.push_back(row[0].value_or("(null)"));
    }
    return ids;
  };

  ServiceProcess svc(work_.path());
  // The first processing run ends: svm1's batch is given up, svm2's is stored.
  ASSERT_TRUE(svc.wait_for_output(END_LINE, 60s, 2)) << svc.out();
  EXPECT_EQ(proxy.cuts(), 1);
  std::string first_run = svc.out();
  EXPECT_EQ(errors(first_run),
            std::vector<std::string>{fmt::format(
                "[{}] General database error during insertion batch: the database server made "
                "no progress for 3 s; the connection is closed",
                svm_.string())})
      << first_run;
  EXPECT_EQ(stored_of(svm_), std::vector<std::string>{}) << first_run;  // nothing half-stored
  EXPECT_EQ(stored_of(svm2), sorted(second.written())) << first_run;

  // Once the path forwards again, the frozen session ends, and a later cycle stores svm1's
  // events, each once.
  proxy.thaw();
  ASSERT_TRUE(svc.wait_for_output("- Inserted 6 events", 60s)) << svc.out();
  svc.signal(SIGINT);
  EXPECT_EQ(svc.wait(10s), 0);
  EXPECT_EQ(stored_of(svm_), sorted(ontap_.written())) << svc.out();
  EXPECT_EQ(stored_of(svm2), sorted(second.written())) << svc.out();
  EXPECT_EQ(errors(svc.out()).size(), 1u) << svc.out();
  write_file(work_ / "config.json", Json{{"database", db.config_json()}}.dump(2));
  VerifyRun trail = verify_trail(work_.path());
  EXPECT_EQ(trail.status, 0) << trail.out;
  EXPECT_EQ(count_occurrences(trail.out, ": intact"), 2) << trail.out;
}

TEST_F(ExactlyOnce, AnEntryLockedForThreeCyclesIsAWarningAndAFailedIngest) {
  TestDatabase db;
  ontap_.append(3);
  int port = free_port();
  write_file(work_ / "config.json",
             Json{{"database", db.config_json()},
                  {"svms", {entry(), END_ENTRY}},
                  {"metrics", {{"listen", fmt::format("127.0.0.1:{}", port)}}}}
                 .dump());
  // The test's own session holds the entry's lock, as a session of a vanished instance would.
  db.query(
      fmt::format("SELECT pg_advisory_lock(hashtext('svm-audit-collector'), hashtext('{}\n{}'))",
                  svm_.string(), "audit_last.xml"));
  ServiceProcess svc(work_.path());
  const std::string warning = "WARNING - - The session reading " +
                              (svm_ / "audit_last.xml").string() + " has been connected for ";
  ASSERT_TRUE(svc.wait_for_output(warning, 60s)) << svc.out();
  std::string out = svc.out();
  // Before that, another instance's read for all that can be told.
  EXPECT_NE(out.find("INFO - - Another instance is reading"), std::string::npos) << out;
  std::string metrics = http_get(port, "/metrics");
  const std::string failed =
      fmt::format("svm_audit_ingests_total{{result=\"failed\",svm=\"{}\"}} 1", svm_.string());
  EXPECT_NE(metrics.find(failed), std::string::npos) << metrics;

  db.query("SELECT pg_advisory_unlock_all()");
  EXPECT_TRUE(svc.wait_for_output("- Inserted 3 events", 30s)) << svc.out();
  svc.signal(SIGINT);
  EXPECT_EQ(svc.wait(10s), 0);
  EXPECT_EQ(stored(db), sorted(ontap_.written()));
}

TEST_F(ExactlyOnce, RandomSequencesOfOntapOperationsAndRestarts) {
  struct Op {
    const char* name;
    std::function<void(OntapSide&, int)> apply;  // given a random number from 0 to 39
  };
  auto xml = [](OntapSide& log) -> OntapLog& { return dynamic_cast<OntapLog&>(log); };
  const std::vector<Op> both = {
      {"append", [](OntapSide& log, int n) { log.append(1 + n); }},
      {"append", [](OntapSide& log, int n) { log.append(1 + n / 2); }},
      {"late", [](OntapSide& log, int n) { log.append(1 + n % 5, true); }},
      {"rotate", [](OntapSide& log, int) { log.rotate(); }},
  };
  const std::vector<Op> xml_only = {
      {"copy-truncate", [&](OntapSide& log, int) { xml(log).copy_truncate(); }},
      {"rewrite", [&](OntapSide& log, int n) { xml(log).rewrite(n % 4); }},
      {"same-instant", [&](OntapSide& log, int) { xml(log).append_same_instant(); }},
  };
  for (const Format& format : FORMATS) {
    std::vector<Op> ops = both;
    if (!format.evtx) ops.insert(ops.end(), xml_only.begin(), xml_only.end());
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
      SCOPED_TRACE(fmt::format("{}, seed {}", format.name, seed));
      std::mt19937 random(seed);
      auto pick = [&](std::size_t n) { return static_cast<int>(random() % n); };
      TempDir dir;
      auto log = format.make(dir / "svm1", 3 + static_cast<std::size_t>(pick(6)));
      TestDatabase db;
      write_config(db.config_json(), dir.path(), format);
      // The service reads the log before it is first rotated (archives older than its first
      // read are not loaded: AFirstReadStartsFromTheActiveLog).
      log->append(1 + pick(40));
      read_once(dir.path());
      std::string trail = "append READ ";
      bool partial = false;
      for (int step = 0; step < 30; ++step) {
        // Each op, a partial append, or a read (which may find the partial one).
        std::size_t op = static_cast<std::size_t>(pick(ops.size() + 2));
        if (partial && op <= ops.size()) {
          log->finish_partial();
          trail += "finish ";
          partial = false;
        }
        if (op < ops.size()) {
          ops[op].apply(*log, pick(40));
          trail += std::string(ops[op].name) + " ";
        } else if (op == ops.size()) {
          log->append_partial();
          partial = true;
          trail += "partial ";
        } else {
          std::string out = read_once(dir.path());
          trail += "READ ";
          auto ids = stored(db);
          ASSERT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end()) << trail << out;
          EXPECT_EQ(ids, sorted(log->written())) << trail << out;
          EXPECT_EQ(count_occurrences(out, " - ERROR - "), 0) << trail << out;
        }
      }
      if (partial) log->finish_partial();
      std::string out = read_once(dir.path());
      EXPECT_EQ(stored(db), sorted(log->written())) << trail << out;
      VerifyRun chain = verify_trail(dir.path());
      EXPECT_EQ(chain.status, 0) << trail << chain.out;
    }
  }
}
