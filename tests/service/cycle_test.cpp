// The whole service, run as its binary against a real PostgreSQL and generated audit logs,
// with fake findmnt/mount commands first on PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/log.h"
#include "common/process.h"
#include "config/config.h"
#include "support/build_paths.h"
#include "support/db.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using config::Json;

namespace {

constexpr auto CYCLE = 10s;
constexpr auto TIMEOUT = 3 * CYCLE;

// Writes (or appends to) a generated log and returns how many of its new events the
// collector is to store: into the shipped schema, which stores every event ID, or
// (`every_event` false) into a table without event_data.
int generate(const fs::path& log, std::vector<std::string> options, bool every_event = true) {
  fs::create_directories(log.parent_path());
  fs::path summary = log.string() + ".summary.json";
  options.insert(options.begin(), {testing_support::gen_auditlog_binary(), "--output", log.string(),
                                   "--summary=" + summary.string()});
  auto r = process::run(options, process::Output::capture);
  if (r.exit_status != 0) throw std::runtime_error("gen-auditlog failed: " + r.err);
  return Json::parse(read_file(summary))[every_event ? "stored_every_event" : "stored"].get<int>();
}

// The last entry of every configuration here: invalid, so that each walk over the entries
// ends with its warning. A processing run is over once the warning has come twice more, from
// the mount pass and then from the run.
const Json LAST_ENTRY = {{"auditlog_svm", "end-of-run"}};
const std::string LAST_ENTRY_SKIPPED =
    "WARNING - Skipping invalid config: " + config::render_entry(LAST_ENTRY);

class ServiceCycle : public ::testing::Test {
 protected:
  TempDir work_;
  FakeBin bin_;

  void SetUp() override {
    // Every mount point counts as mounted unless a file named after it says otherwise.
    bin_.add("findmnt", "[ -e \"" + (work_ / ".unmounted").string() +
                            "/$(basename \"$3\")\" ] && exit 1; exit 0");
    bin_.add("mount", "echo \"mount: refused\" >&2; exit 32");
  }

  fs::path svm_dir(const std::string& svm) const { return work_ / svm; }
  fs::path log_of(const std::string& svm) const { return svm_dir(svm) / "audit.xml"; }

  Json entry(const std::string& svm) const {
    return Json{{"auditlog_svm", svm_dir(svm).string()},
                {"auditlog_mount", "filer:/" + svm},
                {"auditlog_log", "audit.xml"}};
  }

  void write_config(const Json& database, const std::vector<Json>& entries) {
    Json svms = Json::array();
    for (const auto& e : entries) svms.push_back(e);
    svms.push_back(LAST_ENTRY);
    write_file(work_ / "config.json", Json{{"database", database}, {"svms", svms}}.dump(2));
  }

  // Waits until `runs` processing runs of the process have ended.
  static bool wait_for_runs(ServiceProcess& svc, int runs) {
    return svc.wait_for_output(LAST_ENTRY_SKIPPED, TIMEOUT, 2 * runs);
  }

  static long rows(TestDatabase& db, const std::string& where = "true") {
    return std::stol(*db.query("SELECT count(*) FROM audit_events WHERE " + where)[0][0]);
  }

  // Lets `db` be connected to, or not. ALLOW_CONNECTIONS is changed from another database: a
  // session may not lock itself out.
  static void allow(TestDatabase& db, bool yes) {
    std::string sql =
        "ALTER DATABASE " + db.name() + " ALLOW_CONNECTIONS " + (yes ? "true" : "false");
    auto r =
        process::run({"psql", "-X", "-q", "-d", "postgres", "-c", sql}, process::Output::capture);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }

  // The record lines (continuation lines left out) from each "[PROCESS]" line up to the next
  // line of the mount pass or the run, without timestamps.
  static std::vector<std::vector<std::string>> entry_records(const std::string& out) {
    std::vector<std::vector<std::string>> entries;
    bool inside = false;
    for (const auto& line : strip_timestamps(out)) {
      bool record = line.starts_with("INFO - ") || line.starts_with("WARNING - ") ||
                    line.starts_with("ERROR - ");
      if (!record) continue;
      if (line.find("[PROCESS]") != std::string::npos) {
        entries.emplace_back();
        inside = true;
      } else if (line == LAST_ENTRY_SKIPPED || line.starts_with("INFO - ====")) {
        inside = false;
      }
      if (inside) entries.back().push_back(line);
    }
    return entries;
  }

  // SIGINT, and the orderly stop. The bound is far beyond a prompt stop and far below any
  // wait that the interrupt is meant to end.
  static void stop(ServiceProcess& svc) {
    svc.signal(SIGINT);
    ASSERT_EQ(svc.wait(30s), 0) << svc.out();
    auto lines = strip_timestamps(svc.out());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "INFO - Shutdown signal received");
    EXPECT_EQ(lines.back(), "INFO - --- Service Stopped ---");
  }
};

}  // namespace

TEST_F(ServiceCycle, StoresEachEventOnceAcrossCyclesGrowthAndRestart) {
  TestDatabase db;
  int first = generate(log_of("svm1"), {"--events", "300", "--seed", "7", "--svm", "svm1"});
  write_config(db.config_json(), {entry("svm1")});
  {
    ServiceProcess svc(work_.path());
    ASSERT_TRUE(svc.wait_for_output(fmt::format("- Inserted {} events", first), TIMEOUT))
        << svc.out();
    EXPECT_EQ(rows(db), first);
    EXPECT_EQ(rows(db, "auditlog_svm = '" + svm_dir("svm1").string() + "'"), first);

    // The next cycle finds nothing new.
    ASSERT_TRUE(wait_for_runs(svc, 2)) << svc.out();
    EXPECT_EQ(count_occurrences(svc.out(), "- Found: "), 1) << svc.out();
    EXPECT_EQ(rows(db), first);

    // The file grows: only its new events are stored.
    int more =
        generate(log_of("svm1"), {"--append", "--events", "40", "--seed", "8", "--svm", "svm1"});
    ASSERT_TRUE(svc.wait_for_output(fmt::format("- Inserted {} events", more), TIMEOUT))
        << svc.out();
    EXPECT_EQ(rows(db), first + more);

    // That cycle's INFO lines, in order, from its separator to its last line.
    auto lines = strip_timestamps(svc.out());
    auto end =
        std::find(lines.rbegin(), lines.rend(), fmt::format("INFO - - Inserted {} events", more));
    auto start =
        std::find(end, lines.rend(), "INFO - [PRE-CONFIG] Running scheduled mount check...");
    ASSERT_NE(start, lines.rend());
    std::vector<std::string> info;
    for (auto it = start + 1; it != end - 1; --it) {  // from the separator before it
      if (it->rfind("INFO - ", 0) == 0) info.push_back(*it);
    }
    const std::string separator = "INFO - " + std::string(61, '=');
    const std::string svm = svm_dir("svm1").string();
    // Two entries: the SVM's and the last one, which is skipped at WARNING.
    std::vector<std::string> want = {
        separator,
        "INFO - [PRE-CONFIG] Running scheduled mount check...",
        "INFO - - Checking mount status for 2 configurations",
        "INFO - - Mount check completed",
        separator,
        "INFO - [TASK] Starting scheduled processing run...",
        "INFO - - Found 2 configurations to process",
        "INFO - [PROCESS] SVM: " + svm + ", Log: " + log_of("svm1").string(),
    };
    ASSERT_EQ(info.size(), want.size() + 4) << svc.out();
    EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + want.size()), want);
    EXPECT_EQ(info[want.size()].rfind("INFO - - Last event: ", 0), 0u) << info[want.size()];
    EXPECT_EQ(info[want.size() + 1].rfind("INFO - - Found: ", 0), 0u) << info[want.size() + 1];
    EXPECT_EQ(info[want.size() + 2], fmt::format("INFO - - Database Inserted {} rows", more));
    EXPECT_EQ(info[want.size() + 3], fmt::format("INFO - - Inserted {} events", more));
    stop(svc);
    first += more;
  }
  // A restart stores nothing again.
  ServiceProcess again(work_.path());
  ASSERT_TRUE(wait_for_runs(again, 1)) << again.out();
  stop(again);
  EXPECT_EQ(count_occurrences(again.out(), "- Found: "), 0) << again.out();
  EXPECT_EQ(rows(db), first);
  auto duplicates = db.query(
      "SELECT count(*) FROM (SELECT 1 FROM audit_events GROUP BY time_created, event_id, "
      "computer HAVING count(*) > 1) AS d");
  EXPECT_EQ(*duplicates[0][0], "0");
}

TEST_F(ServiceCycle, TwoSvmsOfTheSamePeriod) {
  struct Case {
    const char* name;
    bool svm_column;
  };
  for (const Case& c :
       {Case{"with auditlog_svm column", true}, Case{"without auditlog_svm column", false}}) {
    SCOPED_TRACE(c.name);
    std::optional<TestDatabase> made;
    if (c.svm_column) {
      made.emplace();
    } else {
      made.emplace(PLAIN_SCHEMA);
    }
    TestDatabase& db = *made;
    // Same start and step, fewer events: every event of svm2 is earlier than the newest
    // stored event of svm1.
    int one =
        generate(log_of("a1"), {"--events", "200", "--seed", "1", "--svm", "a1"}, c.svm_column);
    int two =
        generate(log_of("a2"), {"--events", "150", "--seed", "2", "--svm", "a2"}, c.svm_column);
    write_config(db.config_json(), {entry("a1"), entry("a2")});
    ServiceProcess svc(work_.path());
    ASSERT_TRUE(wait_for_runs(svc, 1)) << svc.out();
    stop(svc);
    if (c.svm_column) {
      EXPECT_EQ(rows(db), one + two);
      EXPECT_EQ(rows(db, "auditlog_svm = '" + svm_dir("a2").string() + "'"), two);
    } else {
      // One watermark for the whole table: svm2's events are all skipped for time.
      EXPECT_EQ(rows(db), one);
      EXPECT_EQ(count_occurrences(svc.out(), "- Inserted "), 1) << svc.out();
    }
    fs::remove_all(svm_dir("a1"));
    fs::remove_all(svm_dir("a2"));
  }
}

TEST_F(ServiceCycle, BadEntriesAreReportedAndTheGoodOneIsStored) {
  TestDatabase db;
  generate(log_of("unmounted"), {"--events", "10"});
  fs::create_directories(work_ / ".unmounted");
  write_file(work_ / ".unmounted" / "unmounted", "");
  fs::create_directories(svm_dir("nolog"));
  fs::create_directories(svm_dir("broken"));
  // Not well-formed (a file that merely ends early is one caught while it is written).
  write_file(log_of("broken"),
             "<Events xmlns='http://www.netapp.com/schemas/ONTAP/2007/AuditLog'>"
             "<Event><System></Event></Events>");
  int good = generate(log_of("good"), {"--events", "50", "--seed", "3"});
  write_config(db.config_json(), {entry("unmounted"), entry("nolog"), entry("broken"),
                                  Json{{"auditlog_svm", "x"}}, entry("good")});

  ServiceProcess svc(work_.path());
  ASSERT_TRUE(svc.wait_for_output(fmt::format("- Inserted {} events", good), TIMEOUT)) << svc.out();
  stop(svc);
  EXPECT_EQ(rows(db), good);
  std::string file_log = read_file(work_ / "varn_logging.log");
  for (const std::string& line : {
           "WARNING - Mount point " + svm_dir("unmounted").string() + " is not mounted",
           "WARNING - Log file " + log_of("nolog").string() + " does not exist",
           "ERROR - Error parsing XML file " + log_of("broken").string() + ": ",
           std::string("WARNING - Skipping invalid config: {\"auditlog_svm\":\"x\"}"),
       }) {
    EXPECT_NE(file_log.find(line), std::string::npos) << line << "\n" << file_log;
  }
}

TEST_F(ServiceCycle, DatabaseThatCannotBeUsedUntilItIsMended) {
  struct Case {
    const char* name;
    std::function<void(TestDatabase&)> spoil;  // before the start
    std::function<void(TestDatabase&)> mend;   // after the first failed ingest
    std::vector<std::string> lines;            // logged before "- Processing error: "
  };
  const Case cases[] = {
      {"unreachable database",
       [&](TestDatabase& db) {
         write_config(db.config_json(), {entry("svm1")});
         allow(db, false);
       },
       [&](TestDatabase& db) { allow(db, true); },
       // A start with the database away: nothing tells yet how the table takes events.
       {"ERROR - Database error fetching max time: ",
        "INFO - - No previous events found in database",
        "INFO - - Found: ", "ERROR - - Processing error: "}},
      {"\"database\" is null, then the file is edited",
       [&](TestDatabase&) { write_config(nullptr, {entry("svm1")}); },
       [&](TestDatabase& db) { write_config(db.config_json(), {entry("svm1")}); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db;
    fs::remove_all(svm_dir("svm1"));
    int stored = generate(log_of("svm1"), {"--events", "100"});
    c.spoil(db);

    ServiceProcess svc(work_.path());
    ASSERT_TRUE(svc.wait_for_output("- Processing error: ", TIMEOUT)) << svc.out();
    std::string text = svc.out();
    for (const auto& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(rows(db), 0);

    c.mend(db);
    ASSERT_TRUE(svc.wait_for_output(fmt::format("- Inserted {} events", stored), TIMEOUT))
        << svc.out();
    stop(svc);
    EXPECT_EQ(rows(db), stored);
  }
}

TEST_F(ServiceCycle, AnUnreachableDatabaseGivesTheWatermarkLinesAtEveryCycleWithAPlainTable) {
  TestDatabase db(PLAIN_SCHEMA);
  const int found = 20;
  int stored =
      generate(log_of("svm1"), {"--events", std::to_string(found), "--mix", "4663:1"}, false);
  const Json good = db.config_json();
  ASSERT_TRUE(good.contains("password")) << "the test server asks for no password";
  auto with = [&](const char* key, const Json& value) {
    Json changed = good;
    changed[key] = value;
    return changed;
  };
  struct Case {
    const char* name;
    Json database;
    const char* error;      // in the text of the error, both times
    bool after_first_read;  // the database goes away after a first ingest stored the log
  };
  const Case cases[] = {
      {"server unreachable", with("port", std::to_string(free_port())), "Connection refused",
       false},
      {"wrong password", with("password", "wrong"), "password authentication failed", false},
      {"empty password", with("password", ""), "no password supplied", false},
      {"misspelt key", with("hots", "127.0.0.1"), "invalid connection option \"hots\"", false},
      {"connections refused after a first ingest", good, "is not currently accepting connections",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.query("TRUNCATE audit_events");
    write_config(c.database, {entry("svm1")});
    std::optional<ServiceProcess> process;
    {
      // Only what config.json says reaches the server.
      ScopedEnv no_password("PGPASSWORD", std::nullopt);
      process.emplace(work_.path());
    }
    ServiceProcess& svc = *process;
    if (c.after_first_read) {
      ASSERT_TRUE(svc.wait_for_output(fmt::format("- Inserted {} events", stored), TIMEOUT))
          << svc.out();
      allow(db, false);
    }
    const int first = c.after_first_read ? 1 : 0;  // the runs before the outage
    ASSERT_TRUE(wait_for_runs(svc, first + 2)) << svc.out();
    if (c.after_first_read) allow(db, true);
    stop(svc);
    auto entries = entry_records(svc.out());
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(first + 2)) << svc.out();
    for (std::size_t run = first; run < entries.size(); ++run) {
      const auto& got = entries[run];
      ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
      const std::string fetch = "ERROR - Database error fetching max time: ";
      const std::string processing = "ERROR - - Processing error: ";
      ASSERT_TRUE(got[1].starts_with(fetch)) << got[1];
      ASSERT_TRUE(got[4].starts_with(processing)) << got[4];
      // The same error, whose first line is compared: the insert could not connect either.
      EXPECT_EQ(got[1].substr(fetch.size()), got[4].substr(processing.size()));
      EXPECT_NE(got[1].find(c.error), std::string::npos) << got[1];
      EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end() - 1),
                (std::vector<std::string>{
                    "INFO - - No previous events found in database",
                    fmt::format("INFO - - Found: {} | New: {} | Skip(time): 0", found, stored)}));
    }
    EXPECT_EQ(rows(db), c.after_first_read ? stored : 0);
  }
}

TEST_F(ServiceCycle, ErrorTextsKeepTheirLines) {
  // libpq's hint is a line of its own, indented as libpq wrote it.
  Json database = {{"host", "127.0.0.1"}, {"port", std::to_string(free_port())}};
  write_config(database, {entry("svm1")});
  generate(log_of("svm1"), {"--events", "5"});
  ServiceProcess svc(work_.path());
  ASSERT_TRUE(wait_for_runs(svc, 1)) << svc.out();
  stop(svc);
  auto lines = strip_timestamps(svc.out());
  auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("ERROR - Database error fetching max time: ");
  });
  ASSERT_NE(at, lines.end()) << svc.out();
  ASSERT_NE(at + 1, lines.end());
  EXPECT_TRUE(at->ends_with("failed: Connection refused")) << *at;
  EXPECT_EQ(at[1], "\tIs the server running on that host and accepting TCP/IP connections?");
}

TEST_F(ServiceCycle, OnceTheTableTakesEachEventOnceAnOutageReadsNothing) {
  TestDatabase db;
  // Unmapped event IDs, and a table without event_data: a read of the log would warn about
  // each of them.
  db.query("ALTER TABLE audit_events DROP COLUMN event_data");
  int stored[2];
  for (int i : {0, 1}) {
    stored[i] =
        generate(log_of(i == 0 ? "svm1" : "svm2"),
                 {"--events", "300", "--mix", "4663:5,9999:1", "--seed", std::to_string(i)}, false);
  }
  write_config(db.config_json(), {entry("svm1"), entry("svm2")});
  ServiceProcess svc(work_.path());
  ASSERT_TRUE(svc.wait_for_output(fmt::format("- Database Inserted {} rows", stored[1]), TIMEOUT))
      << svc.out();
  ASSERT_TRUE(wait_for_runs(svc, 1)) << svc.out();
  allow(db, false);
  ASSERT_TRUE(wait_for_runs(svc, 3)) << svc.out();
  allow(db, true);
  stop(svc);

  auto entries = entry_records(svc.out());
  ASSERT_GE(entries.size(), 6u) << svc.out();
  const std::string refused =
      "ERROR - - Processing error: the database cannot be reached, so nothing is read or stored: ";
  for (std::size_t i = 2; i < 6; ++i) {  // the entries of the second and third runs
    ASSERT_EQ(entries[i].size(), 2u) << ::testing::PrintToString(entries[i]);
    EXPECT_TRUE(entries[i][1].starts_with(refused)) << entries[i][1];
    EXPECT_NE(entries[i][1].find("is not currently accepting connections"), std::string::npos);
  }
  EXPECT_EQ(rows(db), stored[0] + stored[1]);
}

TEST_F(ServiceCycle, InterruptDuringAnInsertBatchStoresNothingOfIt) {
  TestDatabase db;
  // Every row waits in the server: the batch stays in flight until the interrupt ends it.
  db.query(
      "CREATE FUNCTION stall() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " PERFORM pg_sleep(300); RETURN NEW; END $$;"
      "CREATE TRIGGER stall BEFORE INSERT ON audit_events FOR EACH ROW EXECUTE FUNCTION "
      "stall()");
  generate(log_of("svm1"), {"--events", "2000"});
  write_config(db.config_json(), {entry("svm1")});

  ServiceProcess svc(work_.path());
  bool in_flight = false;
  for (auto deadline = std::chrono::steady_clock::now() + TIMEOUT;
       !in_flight && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    in_flight = !db.query(
                       "SELECT 1 FROM pg_stat_activity WHERE datname = current_database()"
                       " AND wait_event = 'PgSleep'")
                     .empty();
  }
  ASSERT_TRUE(in_flight) << svc.out();
  stop(svc);
  EXPECT_EQ(count_occurrences(svc.out(), "Inserted"), 0) << svc.out();
  EXPECT_EQ(rows(db), 0);
}

TEST_F(ServiceCycle, InterruptWhileMountRunsKillsItAndStopsInOrder) {
  fs::path pid_file = work_ / "mount.pid";
  bin_.add("findmnt", "exit 1");
  // The pid goes to the file in one rename, so a reader never sees half of it.
  bin_.add("mount", "echo $$ > '" + pid_file.string() + ".new'; mv '" + pid_file.string() +
                        ".new' '" + pid_file.string() + "'; exec sleep 300");
  write_config(Json::object(), {entry("svm1")});

  ServiceProcess svc(work_.path());
  for (auto deadline = std::chrono::steady_clock::now() + TIMEOUT;
       !fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(pid_file)) << svc.out();
  pid_t child = std::stoi(read_file(pid_file));
  stop(svc);  // long before the mount would end by itself
  EXPECT_NE(::kill(child, 0), 0) << "the mount child is still there";
  // Nothing of the mount handlers follows the attempt.
  auto lines = strip_timestamps(svc.out());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3].rfind("INFO - Attempting to mount filer:/svm1 to ", 0), 0u)
      << svc.out();
}

TEST_F(ServiceCycle, NoConfigurationFileAtAll) {
  ServiceProcess svc(work_.path());
  ASSERT_TRUE(svc.wait_for_output("No configurations found to process", TIMEOUT)) << svc.out();
  stop(svc);
  for (const std::string& text : {svc.out(), read_file(work_ / "varn_logging.log")}) {
    EXPECT_NE(text.find("ERROR - Error loading config file: "), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR - No configurations found in config file"), std::string::npos)
        << text;
  }
}
