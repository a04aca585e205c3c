// The whole service, run as its binary against a real PostgreSQL and generated audit logs,
// with fake findmnt/mount commands first on PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "common/log.h"
#include "config/config.h"
#include "support/db.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using config::Json;

namespace {

constexpr auto CYCLE = 10s;
constexpr auto TIMEOUT = 3 * CYCLE;

// Writes (or appends to) a generated log and returns how many of its new events the
// collector is to store.
int generate(const fs::path& log, const std::vector<std::string>& options) {
  fs::create_directories(log.parent_path());
  fs::path summary = log.string() + ".summary.json";
  std::string command = std::string(SVMAC_GEN_AUDITLOG) + " --output '" + log.string() +
                        "' --summary='" + summary.string() + "'";
  for (const auto& o : options) command += " " + o;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("gen-auditlog failed");
  return Json::parse(read_file(summary))["stored"].get<int>();
}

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
    write_file(work_ / "config.json", Json{{"database", database}, {"svms", svms}}.dump(2));
  }

  static long rows(TestDatabase& db, const std::string& where = "true") {
    return std::stol(*db.query("SELECT count(*) FROM audit_events WHERE " + where)[0][0]);
  }

  static void stop(ServiceProcess& svc) {
    svc.signal(SIGINT);
    ASSERT_EQ(svc.wait(5s), 0);
    auto lines = strip_timestamps(svc.out());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "INFO - Shutdown signal received");
    EXPECT_EQ(lines.back(), "INFO - --- Service Stopped ---");
  }
};

}  // namespace

TEST_F(ServiceCycle, StoresEachEventOnceAcrossCyclesGrowthAndRestart) {
  TestDatabase db;
  int first = generate(log_of("svm1"), {"--events 300", "--seed 7", "--svm svm1"});
  write_config(db.config_json(), {entry("svm1")});
  {
    ServiceProcess svc(work_.path());
    ASSERT_TRUE(svc.wait_for_output(fmt::format("- Inserted {} events", first), TIMEOUT))
        << svc.out();
    EXPECT_EQ(rows(db), first);
    EXPECT_EQ(rows(db, "auditlog_svm = '" + svm_dir("svm1").string() + "'"), first);

    // The next cycle finds nothing new.
    ASSERT_TRUE(svc.wait_for_output("- Last event: ", TIMEOUT, 2));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count_occurrences(svc.out(), "- Found: "), 1) << svc.out();
    EXPECT_EQ(rows(db), first);

    // The file grows: only its new events are stored.
    int more = generate(log_of("svm1"), {"--append", "--events 40", "--seed 8", "--svm svm1"});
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
    std::vector<std::string> want = {
        separator,
        "INFO - [PRE-CONFIG] Running scheduled mount check...",
        "INFO - - Checking mount status for 1 configurations",
        "INFO - - Mount check completed",
        separator,
        "INFO - [TASK] Starting scheduled processing run...",
        "INFO - - Found 1 configurations to process",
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
  ASSERT_TRUE(again.wait_for_output("- Last event: ", TIMEOUT));
  std::this_thread::sleep_for(1s);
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
    int one = generate(log_of("a1"), {"--events 200", "--seed 1", "--svm a1"});
    int two = generate(log_of("a2"), {"--events 150", "--seed 2", "--svm a2"});
    write_config(db.config_json(), {entry("a1"), entry("a2")});
    ServiceProcess svc(work_.path());
    ASSERT_TRUE(svc.wait_for_output("- Last event: ", TIMEOUT, 2)) << svc.out();
    std::this_thread::sleep_for(1s);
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
  generate(log_of("unmounted"), {"--events 10"});
  fs::create_directories(work_ / ".unmounted");
  write_file(work_ / ".unmounted" / "unmounted", "");
  fs::create_directories(svm_dir("nolog"));
  fs::create_directories(svm_dir("broken"));
  // Not well-formed (a file that merely ends early is one caught while it is written).
  write_file(log_of("broken"),
             "<Events xmlns='http://www.netapp.com/schemas/ONTAP/2007/AuditLog'>"
             "<Event><System></Event></Events>");
  int good = generate(log_of("good"), {"--events 50", "--seed 3"});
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

TEST_F(ServiceCycle, UnreachableDatabaseThatComesBack) {
  TestDatabase db;
  int stored = generate(log_of("svm1"), {"--events 100"});
  write_config(db.config_json(), {entry("svm1")});
  // Run from another database: a session may not lock itself out.
  auto allow = [&](bool yes) {
    std::string sql =
        "ALTER DATABASE " + db.name() + " ALLOW_CONNECTIONS " + (yes ? "true" : "false");
    ASSERT_EQ(std::system(("psql -X -q -d postgres -c '" + sql + "'").c_str()), 0);
  };
  allow(false);

  ServiceProcess svc(work_.path());
  ASSERT_TRUE(svc.wait_for_output("- Processing error: ", TIMEOUT)) << svc.out();
  std::string text = svc.out();
  EXPECT_NE(text.find("ERROR - Database error fetching max time: "), std::string::npos);
  EXPECT_NE(text.find("INFO - - No previous events found in database"), std::string::npos);
  EXPECT_EQ(rows(db), 0);

  allow(true);
  ASSERT_TRUE(svc.wait_for_output(fmt::format("- Inserted {} events", stored), TIMEOUT))
      << svc.out();
  stop(svc);
  EXPECT_EQ(rows(db), stored);
}

TEST_F(ServiceCycle, NullDatabaseThenConfigEditedWhileRunning) {
  TestDatabase db;
  int stored = generate(log_of("svm1"), {"--events 100"});
  write_config(nullptr, {entry("svm1")});

  ServiceProcess svc(work_.path());
  ASSERT_TRUE(svc.wait_for_output("- Processing error: ", TIMEOUT)) << svc.out();
  EXPECT_EQ(rows(db), 0);
  write_config(db.config_json(), {entry("svm1")});
  ASSERT_TRUE(svc.wait_for_output(fmt::format("- Inserted {} events", stored), TIMEOUT))
      << svc.out();
  stop(svc);
  EXPECT_EQ(rows(db), stored);
}

TEST_F(ServiceCycle, InterruptDuringAnInsertBatchStoresNothingOfIt) {
  // The table without the shipped schema's extras: all the rows of a file in one batch.
  TestDatabase db(PLAIN_SCHEMA);
  generate(log_of("svm1"), {"--events 60000"});
  write_config(db.config_json(), {entry("svm1")});

  ServiceProcess svc(work_.path());
  // The reader's summary line comes just before the batch is sent.
  ASSERT_TRUE(svc.wait_for_output("- Found: ", 60s)) << svc.out();
  auto sent = std::chrono::steady_clock::now();
  stop(svc);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
  EXPECT_EQ(count_occurrences(svc.out(), "Inserted"), 0) << svc.out();
  EXPECT_EQ(rows(db), 0);
}

TEST_F(ServiceCycle, InterruptWhileMountRunsKillsItAndStopsInOrder) {
  fs::path pid_file = work_ / "mount.pid";
  bin_.add("findmnt", "exit 1");
  bin_.add("mount", "echo $$ > '" + pid_file.string() + "'; exec sleep 30");
  write_config(Json::object(), {entry("svm1")});

  ServiceProcess svc(work_.path());
  for (int i = 0; i < 500 && read_file(pid_file).empty(); ++i) std::this_thread::sleep_for(10ms);
  std::string pid_text = read_file(pid_file);
  ASSERT_FALSE(pid_text.empty()) << svc.out();
  pid_t child = std::stoi(pid_text);
  auto sent = std::chrono::steady_clock::now();
  stop(svc);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 500ms);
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
