// The import command end to end: the binary against a real PostgreSQL with the shipped
// schema, beside the service's own reads of the same log, stopped in the middle of a batch
// and run again, with damaged files among good ones.
#include "import/import.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <regex>

#include "config/config.h"
#include "evtx_writer.h"
#include "support/db.h"
#include "support/evtx_event.h"
#include "support/ontap_evtx_log.h"
#include "support/ontap_log.h"
#include "support/service_runs.h"
#include "support/support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using config::Json;

namespace {

// An empty `status` compares unequal to every exit code, so a run whose wait brings back no status
// fails the checks on it instead of passing as 0.
struct ImportRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// The value after `label` in the summary ("Stored:         12" gives "12"), or "(none)".
std::string summary(const std::string& out, const std::string& label) {
  std::smatch m;
  // The label must start a line, and it goes into the pattern unescaped, so it has to be free of
  // regular expression characters. Group 1 is the line start and group 2 the value up to the
  // line's end: "Files:  4 of 4 (1 damaged)" gives "4 of 4 (1 damaged)". The first matching line
  // wins.
  if (std::regex_search(out, m, std::regex("(^|\n)" + label + ": +([^\n]*)"))) return m[2];
  return "(none)";
}

class Import : public ::testing::Test {
 protected:
  // The order of the members matters: they are initialised as declared, `svm_` and `svm2_` are
  // built from `work_`, and `ontap_` from `svm_`. Moving `work_` or `svm_` down would have the
  // others built from an object that does not exist yet.
  TempDir work_;
  FakeBin bin_;
  fs::path svm_ = work_ / "svm1";
  fs::path svm2_ = work_ / "svm2";
  OntapLog ontap_{svm_};
  TestDatabase db_;

  void SetUp() override {
    bin_.add("findmnt", "exit 0");
    bin_.add("mount", "echo 'mount: refused' >&2; exit 32");
    write_config(db_.config_json());
  }

  // The database settings are a parameter so that a case can write the file again with others;
  // each call replaces config.json as a whole. svm1 logs XML and svm2 EVTX, which lets one import
  // take files of both formats.
  void write_config(const Json& database) const {
    Json svm1 = {{"auditlog_svm", svm_.string()},
                 {"auditlog_mount", "filer:/svm1"},
                 {"auditlog_log", "audit_last.xml"}};
    Json svm2 = {{"auditlog_svm", svm2_.string()},
                 {"auditlog_mount", "filer:/svm2"},
                 {"auditlog_log", "audit_last.evtx"}};
    write_file(work_ / "config.json",
               Json{{"database", database}, {"svms", {svm1, svm2, END_ENTRY}}}.dump(2));
  }

  // The rotated archives of svm1, oldest first.
  std::vector<std::string> archives() const {
    std::vector<std::string> paths;
    for (const auto& f : fs::directory_iterator(svm_)) {
      // The date part of the name picks out the rotated files: the active log and strays such as
      // notes.xml do not carry it.
      if (f.path().filename().string().find("_D2026") != std::string::npos) {
        paths.push_back(f.path().string());
      }
    }
    // A directory iterator promises no order. The callers take `back()` as the newest archive and
    // `files[0]` as the oldest, so the paths are sorted by name here.
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // `args` is taken by value because the subcommand is put in front of it. The process runs in
  // `work_`, where config.json lies, and its output is asked for after the wait for its end.
  ImportRun run_import(std::vector<std::string> args) {
    args.insert(args.begin(), "import");
    ServiceProcess p(work_.path(), {}, args);
    auto status = p.wait(120s);
    return {status, p.out(), p.err()};
  }
};

}  // namespace

// No database or process is needed here: the function gets the entries as JSON and returns the
// SVM, or nothing with the reason in `error`.
TEST(ImportSvm, TheEntryWhoseLogDirectoryHoldsTheFile) {
  auto entry = [](const char* svm, const char* log) {
    return Json{{"auditlog_svm", svm}, {"auditlog_mount", "filer:/x"}, {"auditlog_log", log}};
  };
  // What counts is the directory that the entry's log lies in, its path joined to the SVM's.
  // "/srv/a" with "x/audit.xml" and "/srv/a/x" with "audit.xml" both give /srv/a/x, a tie between
  // two names. "/srv/b" gives /srv/b/x, while "/srv/b/x/y" gives itself, one level deeper.
  Json svms = Json::array({
      entry("/srv/a", "x/audit.xml"),
      entry("/srv/a/x", "audit.xml"),  // the same directory under another name
      entry("/srv/b", "x/audit.xml"), entry("/srv/b/x/y", "audit.xml"),
      entry("/srv/c", "/srv/d/audit.xml"),  // an absolute log: its own directory counts
      entry("/srv/e", "../f/audit.xml"),    // invalid: passed over
      Json{{"auditlog_svm", "/srv/d"}},     // invalid: passed over
  });
  struct Case {
    const char* file;
    const char* want;  // nullptr: not told
  };
  // Matching goes by whole path components: /srv/b/xy starts with the text "/srv/b/x" but is not
  // below that directory. /srv/b/x/y/old.xml lies below two log directories, and the longer one
  // decides, whereas /srv/a/x has two entries of equal depth and gets no answer.
  const Case cases[] = {
      {"/srv/a/x/audit_D2026-01-01.xml", nullptr},  // entries of two names log there
      {"/srv/b/x/old.evtx", "/srv/b"},
      {"/srv/b/x/deeper/old.xml", "/srv/b"},  // below the log's directory
      {"/srv/b/x/y/old.xml", "/srv/b/x/y"},   // the deepest directory wins
      {"/srv/b/xy/old.xml", nullptr},         // a name that only begins alike
      {"/srv/d/audit.xml", "/srv/c"},
      {"/srv/f/audit.xml", nullptr},
      {"/elsewhere/old.xml", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh string for each case, so that a reason found in it below comes from this call and
    // not from the one before.
    std::string error;
    auto svm = importer::svm_for_file(c.file, svms, error);
    if (c.want == nullptr) {
      EXPECT_EQ(svm, std::nullopt);
      EXPECT_FALSE(error.empty());
    } else {
      // The expected name is wrapped in a std::string so that the texts are compared, not the
      // pointers.
      EXPECT_EQ(svm, std::optional<std::string>(c.want)) << error;
    }
  }
}

// Each case writes 30 and 20 events into two archives and leaves 10 in the active log, 60 in
// total. The import and the service's read then meet in different orders, and the table must come
// out the same.
TEST_F(Import, ArchivesImportedAndReadByTheServiceAreStoredOnce) {
  struct Case {
    const char* name;
    bool service_first;
    bool with_active;  // the active log is imported too
  };
  const Case cases[] = {
      {"archives imported, then the service's first read", false, false},
      {"the service's first read, then archives and active log imported", true, true},
      {"active log and archives imported, then the service's first read", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read positions are emptied together with the events. A position left from the case before
    // could make a file count as read already while its rows are gone.
    db_.query("TRUNCATE audit_events; TRUNCATE audit_read_positions");
    fs::remove_all(svm_);
    OntapLog log(svm_);
    log.append(30);
    log.rotate();
    log.append(20);
    log.rotate();
    log.append(10);
    std::vector<std::string> files = archives();
    if (c.with_active) files.push_back(log.active().string());
    std::string out;
    // The service's first read takes the active log alone, 10 events; the 50 in the archives are
    // left to the import. That is why the numbers below depend on which of the two ran first.
    if (c.service_first) out += read_once(work_.path());
    ImportRun run = run_import(files);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    out += run.out;
    if (!c.service_first) out += read_once(work_.path());
    EXPECT_EQ(stored(db_), sorted(log.written())) << out;
    // The service's active log: 10 events it stored itself or found stored.
    EXPECT_EQ(summary(run.out, "Events read"), c.with_active ? "60" : "50") << run.out;
    // With the service first, the import reads 50 + 10 = 60 events and finds the last 10 in the
    // table. In the other two cases the table was empty when it began, so it finds none.
    EXPECT_EQ(summary(run.out, "Already stored"), c.service_first ? "10" : "0") << run.out;

    // Run again, nothing is read again or stored.
    run = run_import(files);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(summary(run.out, "Events read"), "0") << run.out;
    EXPECT_EQ(count_occurrences(run.out, "read to its end before; not read again"),
              static_cast<int>(files.size()))
        << run.out;
    EXPECT_EQ(stored(db_), sorted(log.written()));
  }
}

// Four archives and the active log hold 6000 events each, 30000 in all. At batches of 5000 no file
// fits into one batch, which gives the import and the service time to work on the same log at
// once.
TEST_F(Import, BesideARunningServiceEveryEventOnce) {
  for (int i = 0; i < 4; ++i) {
    ontap_.append(6000);
    ontap_.rotate();
  }
  ontap_.append(6000);
  std::vector<std::string> files = archives();
  files.push_back(ontap_.active().string());
  ServiceProcess svc(work_.path());
  ImportRun run = run_import(files);
  EXPECT_TRUE(svc.wait_for_output(END_LINE, 120s, 2)) << svc.out();
  // The service is stopped and its exit awaited before the table is compared with the log, so that
  // no writer is left while the rows are read.
  svc.signal(SIGINT);
  EXPECT_EQ(svc.wait(10s), 0);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(stored(db_), sorted(ontap_.written())) << run.out << svc.out();
}

// The first archive holds 12000 events and the second 7. Two batches are committed, 10000 events,
// and the third, with 2000, is held open in the database while the run is stopped. The second run
// must then add the rest without storing or reading a committed event again.
TEST_F(Import, StoppedInTheMiddleGoesOnWhereItStopped) {
  struct Case {
    const char* name;
    int signal;  // 0: the database connection is ended instead
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"SIGINT while a batch is on its way", SIGINT, importer::EXIT_INTERRUPTED,
       "Interrupted: run the same command again to finish"},
      {"kill -9 between the insert and the commit", SIGKILL, 128 + SIGKILL, ""},
      {"the database connection lost in the middle of a batch", 0, importer::EXIT_NOT_STORED,
       "stopped by a database error"},
  };
  ontap_.append(12000);  // batches of 5000: the third is held
  ontap_.rotate();
  ontap_.append(7);
  ontap_.rotate();
  std::vector<std::string> files = archives();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left to hold a batch, or making it again would collide with it.
    // CASCADE takes along whatever depends on the function, and IF EXISTS lets the first round
    // pass, when there is nothing to drop.
    db_.query(
        "DROP TABLE IF EXISTS hold; DROP FUNCTION IF EXISTS hold_row CASCADE;"
        "TRUNCATE audit_events; TRUNCATE audit_read_positions");
    // Event 11000 lies in the third batch, events 10001 to 12000, so the hold takes effect after
    // exactly two commits.
    hold_batch_at(db_, 11000);
    ImportRun first;
    {
      ServiceProcess p(work_.path(), {}, {"import", files[0], files[1]});
      // The stop must hit a batch that is already held. Sent sooner, it could arrive during the
      // first or second batch, and the count of 10000 below would not hold; hence an ASSERT.
      ASSERT_TRUE(batch_held(db_)) << p.out() << p.err();
      if (c.signal != 0) {
        p.signal(c.signal);
      } else {
        // Ends the server process of the held session and leaves the import itself running, so the
        // import has to notice the loss and report it.
        db_.query("SELECT pg_terminate_backend(pid) FROM " + HELD);
      }
      // The run has to end while its batch is still held: the release comes after this wait, so
      // the batch cannot slip through to its commit and hide the interruption.
      first = {p.wait(30s), p.out(), p.err()};
    }
    release_held(db_);
    EXPECT_EQ(first.status, c.status) << first.out << first.err;
    EXPECT_NE(first.out.find(c.says), std::string::npos) << first.out;
    // Two committed batches make 10000. After the lost connection the run still goes on to the
    // second file and stores its 7 events, 10007; after a signal it does not get that far.
    EXPECT_EQ(stored(db_).size(), c.signal == 0 ? 10007u : 10000u) << first.out;
    // The summary of an interrupted run counts the batches it committed.
    if (c.signal == SIGINT) {
      EXPECT_EQ(summary(first.out, "Stored"), "10000") << first.out;
    }

    ImportRun again = run_import(files);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(stored(db_), sorted(ontap_.written())) << again.out;
    // Only what the first run left: the 2000 events after its last commit (and the second
    // file unless the first run got to it).
    EXPECT_EQ(summary(again.out, "Events read"), c.signal == 0 ? "2000" : "2007") << again.out;
    // Zero here, together with the count of events read, shows that the read position and the rows
    // of a batch agree: a position behind the rows would make the second run meet stored events
    // again.
    EXPECT_EQ(summary(again.out, "Already stored"), "0") << again.out;
    // The file read in part says where it was taken up again.
    EXPECT_TRUE(std::regex_search(again.out, std::regex("2000 events, 2000 stored, [^\n]*; "
                                                        "resumed at byte [1-9][0-9]* ")))
        << again.out;
  }
}

TEST_F(Import, ADamagedFileIsReportedAndTheOthersImported) {
  struct Case {
    const char* name;
    // It is called between the two good archives, so the damaged file comes second in time as well
    // as in the arguments. The lambdas work on the fixture's `ontap_` and must run after it is
    // made anew.
    std::function<std::string()> damaged;  // makes the damaged file, returns its path
  };
  const Case cases[] = {
      {"not an audit log",
       [this] {
         write_file(svm_ / "notes.xml", "these are not the events you are looking for\n");
         return (svm_ / "notes.xml").string();
       }},
      {"a damaged event among good ones",
       [this] {
         ontap_.append(5);
         ontap_.append_damaged(5);
         ontap_.rotate();
         return archives().back();
       }},
      {"cut short in the middle of an event",
       [this] {
         ontap_.append(10);
         ontap_.rotate();
         std::string path = archives().back();
         std::string content = read_file(path);
         write_file(path, content.substr(0, content.size() / 2));
         return path;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.query("TRUNCATE audit_events; TRUNCATE audit_read_positions");
    fs::remove_all(svm_);
    fs::remove_all(svm2_);
    // A new log object goes with the emptied directory: `written()` must list the events of this
    // case and none of an earlier one.
    ontap_ = OntapLog(svm_);
    ontap_.append(20);
    ontap_.rotate();
    // Each path is taken right after its rotation, while it is still the newest; the next rotation
    // would make `back()` name another file.
    std::string before = archives().back();
    std::string damaged = c.damaged();
    ontap_.append(15);
    ontap_.rotate();
    std::string after = archives().back();
    // An EVTX log of the other SVM, whose name its directory tells.
    OntapEvtxLog evtx(svm2_);
    evtx.append(8);
    evtx.rotate();
    // `archives()` looks into svm1's directory, so the path of this archive is spelled out. It is
    // the same in each case because the log starts afresh each time.
    std::string evtx_archive = (svm2_ / "audit_D2026-12-01-T08-01-00_0000000001.evtx").string();
    // The events that a reader can get: those whose end is in the files.
    std::string content = read_file(before) + read_file(damaged) + read_file(after);
    std::vector<std::string> want;
    // An event is expected if its closing part, from the object name to the end tag, is in one of
    // the three files. Of a file cut in half, the events before the cut remain and the one split
    // by it drops out. The ">" before and "</Data>" after the ID keep e1 from matching e11.
    for (const auto& id : ontap_.written()) {
      if (content.find(">" + id +
                       "</Data><Data Name=\"InformationRequested\">File Type</Data>"
                       "</EventData></Event>") != std::string::npos) {
        want.push_back(id);
      }
    }

    ImportRun run = run_import({before, damaged, after, evtx_archive});
    EXPECT_EQ(run.status, importer::EXIT_NOT_STORED) << run.out << run.err;
    EXPECT_NE(run.err.find("ERROR - Error parsing XML file " + damaged), std::string::npos)
        << run.err;
    EXPECT_EQ(db_.query(fmt::format("SELECT count(*) FROM audit_events WHERE auditlog_svm = '{}'",
                                    svm2_.string()))[0][0],
              "8");
    // `want` lists svm1's events alone, so the 8 rows of the other SVM are counted first and then
    // removed before the comparison.
    db_.query(fmt::format("DELETE FROM audit_events WHERE auditlog_svm = '{}'", svm2_.string()));
    EXPECT_EQ(stored(db_), sorted(want)) << run.out << run.err;
    EXPECT_EQ(summary(run.out, "Files"), "4 of 4 (1 damaged)") << run.out;
    EXPECT_NE(summary(run.out, "Damaged"), "0") << run.out;
    // One line per file in the order given, the damaged one saying so.
    std::vector<std::string> lines = split_lines(run.out);
    // The lines are indexed from 0 to 3 below, so too few of them must end the test here.
    ASSERT_GE(lines.size(), 4u) << run.out;
    EXPECT_TRUE(lines[0].starts_with("[1/4] " + before + ": 20 events, 20 stored")) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], std::regex("^\\[2/4\\] .*(not read|damaged)")))
        << lines[1];
    EXPECT_TRUE(lines[2].starts_with("[3/4] " + after + ": 15 events, 15 stored")) << lines[2];
    EXPECT_TRUE(lines[3].starts_with("[4/4] " + evtx_archive + ": 8 events, 8 stored")) << lines[3];
  }
}

TEST_F(Import, ExitStatusSaysWhatWasNotDone) {
  ontap_.append(5);
  ontap_.rotate();
  std::string archive = archives().back();
  // The copy lies in `work_`, outside both SVM directories, so no entry of config.json claims it
  // and the name has to come from --svm.
  write_file(work_ / "elsewhere.xml", read_file(archive));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> before;
    int status;
    const char* err;  // a regular expression that stderr must match
  };
  // The order of the cases matters, since the database is not reset between them. The first stores
  // 5 events as archive-svm, the refused row leaves its constraint behind, the next drops the key
  // column, and the last leaves config.json pointing elsewhere. A case that needs a whole schema
  // belongs before those.
  const Case cases[] = {
      {"all stored, under the SVM named",
       {"--svm", "archive-svm", (work_ / "elsewhere.xml").string()},
       [] {},
       importer::EXIT_ALL_STORED,
       "^$"},
      {"no file", {}, [] {}, importer::EXIT_USAGE, "no file to import"},
      {"a missing file",
       {archive, "missing.xml"},
       [] {},
       importer::EXIT_USAGE,
       "missing.xml: No such file"},
      {"a file no entry claims",
       {(work_ / "elsewhere.xml").string()},
       [] {},
       importer::EXIT_USAGE,
       "no SVM entry of config.json[^\n]*name it with --svm"},
      {"an SVM name that is no plain name",
       {"--svm", "a/../b", archive},
       [] {},
       importer::EXIT_USAGE,
       "--svm must be one plain name"},
      {"a refused row",
       {archive},
       [&] {
         // NOT VALID has PostgreSQL check new rows alone. The first case has already stored the
         // same events, e3 among them, and without it the ALTER TABLE itself would fail on that
         // row.
         db_.query(
             "ALTER TABLE audit_events ADD CONSTRAINT no_e3 CHECK (object_name <> 'e3') "
             "NOT VALID");
       },
       importer::EXIT_NOT_STORED,
       "Database insertion error for event ID"},
      {"a table without event keys",
       {archive},
       [&] {
         db_.query(
             "DROP TABLE audit_read_positions; DROP INDEX audit_events_event_key_idx;"
             "ALTER TABLE audit_events DROP COLUMN event_key");
       },
       importer::EXIT_NO_DATABASE,
       "run sql/schema.sql first"},
      {"no database",
       {archive},
       [&] {
         // The file alone changes: `db_` goes on using the real database, which the count after
         // the loop depends on.
         Json database = db_.config_json();
         database["port"] = free_port();
         write_config(database);
       },
       importer::EXIT_NO_DATABASE,
       "the database cannot be used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    ImportRun run = run_import(c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_TRUE(std::regex_search(run.err, std::regex(c.err))) << run.err;
    // Nothing is read before the arguments, config.json and the database are found good.
    if (c.status == importer::EXIT_USAGE || c.status == importer::EXIT_NO_DATABASE) {
      EXPECT_EQ(run.out, "");
    }
  }
  // The rows of the last case carry the name given.
  EXPECT_EQ(db_.query("SELECT count(*) FROM audit_events WHERE auditlog_svm = 'archive-svm'")[0][0],
            "5");
}

TEST(ImportRetention, EventsOlderThanWhatTheTableKeepsAreToldAsExpiredAndFailTheRun) {
  // Daily partitions kept for 10 days: of events 800, 40 and 0 days old, the first two lie before
  // the oldest day the table keeps.
  TestDatabase db(TestDatabase::partitioned_schema(
      "SET svm_audit.partition_interval = 'daily'; SET svm_audit.retention = '10 days';"));
  TempDir work;
  FakeBin bin;
  bin.add("findmnt", "exit 0");
  write_file(work / "config.json", Json{{"database", db.config_json()}}.dump());
  auto days_ago = [](int n) {
    // The times are counted back from now, because retention is too; fixed dates would drift out
    // of the kept range. 800 * 86400 is 69120000, well within an int, and gmtime_r gives the UTC
    // that the "Z" promises.
    std::time_t t = std::time(nullptr) - n * 86400;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(text);
  };
  auto event = [](const std::string& time, const std::string& object) {
    return "<Event><System><EventID>4663</EventID><TimeCreated SystemTime='" + time +
           "'/><Computer>cluster/svm1</Computer></System><EventData>"
           "<Data Name='SubjectUserName'>alice</Data><Data Name='ObjectType'>File</Data>"
           "<Data Name='ObjectName'>" +
           object + "</Data></EventData></Event>";
  };
  const fs::path file = work / "old.xml";
  write_file(file,
             "<?xml version='1.0'?><Events "
             "xmlns='http://www.netapp.com/schemas/ONTAP/2007/AuditLog'>" +
                 event(days_ago(800), "e-800") + event(days_ago(40), "e-40") +
                 event(days_ago(0), "e-0") + "</Events>");

  ServiceProcess p(work.path(), {}, {"import", "--svm", "svm1", file.string()});
  ASSERT_EQ(p.wait(60s), importer::EXIT_NOT_STORED) << p.out() << p.err();
  EXPECT_EQ(summary(p.out(), "Events read"), "3") << p.out();
  EXPECT_EQ(summary(p.out(), "Stored"), "1") << p.out();
  EXPECT_EQ(summary(p.out(), "Already stored"), "0") << p.out();
  EXPECT_EQ(summary(p.out(), "Expired"), "2") << p.out();
  // The parts add up to the events read: 1 stored and 2 expired make 3. The expired ones are kept
  // apart from the refused and the skipped, yet they still make the run end with EXIT_NOT_STORED.
  EXPECT_NE(p.out().find("3 events, 1 stored, 0 already stored, 0 refused, 0 skipped, 2 expired"),
            std::string::npos)
      << p.out();
  EXPECT_EQ(stored(db), std::vector<std::string>{"e-0"});
}

TEST(ImportEvtx, RecordsThatHoldNoEventAreCountedAndFailNothing) {
  TestDatabase db;
  TempDir work;
  FakeBin bin;
  bin.add("findmnt", "exit 0");
  write_file(work / "config.json", Json{{"database", db.config_json()}}.dump());
  using evtx_writer::Element;
  const fs::path file = work / "old.evtx";
  {
    // The writer lives in a block of its own, so the file is finished and the writer gone before
    // the import opens it.
    evtx_writer::Writer w(file.string(), {0, 1});
    w.add(evtx_event(1, "e1"), 0);
    // A well-formed record whose root is Notice instead of Event. It stands between two events to
    // show that reading goes on after it: e1 and e3 are stored, and the record is counted on its
    // own without changing the exit status.
    w.add(Element{"Notice", {}, "hello", {}, ""}, 0);
    w.add(evtx_event(3, "e3"), 0);
    w.finish();
  }
  ServiceProcess p(work.path(), {}, {"import", "--svm", "svm1", file.string()});
  ASSERT_EQ(p.wait(60s), importer::EXIT_ALL_STORED) << p.out() << p.err();
  EXPECT_EQ(summary(p.out(), "Stored"), "2") << p.out();
  EXPECT_EQ(summary(p.out(), "No event"), "1") << p.out();
  EXPECT_NE(p.out().find(", 1 records without an event"), std::string::npos) << p.out();
  EXPECT_EQ(stored(db), (std::vector<std::string>{"e1", "e3"}));
}
