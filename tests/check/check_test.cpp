// The configuration check against a real PostgreSQL, with findmnt and mount faked on PATH.
#include "check/check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "auditlog/event_processors.h"
#include "auditlog/reader.h"
#include "config/config.h"
#include "support/db.h"
#include "support/support.h"

using namespace testing_support;
using check::Verdict;
using config::Json;

namespace {

// `text` with each {role} replaced by `role`.
std::string with_role(std::string text, const std::string& role) {
  // The number 6 below is the length of "{role}". With role "r1", "FROM {role}" becomes "FROM r1";
  // a text without the mark comes back as it was.
  for (auto at = text.find("{role}"); at != std::string::npos; at = text.find("{role}", at)) {
    text.replace(at, 6, role);
    // The search goes on behind the inserted name. If it began at the same place again, a role
    // name that itself contained "{role}" would keep the loop running for ever.
    at += role.size();
  }
  return text;
}

// A root element in the ONTAP namespace with no events in it. The case "all well" passes with this
// text, so a log without events is no problem, while a file of no bytes at all is one (case "log
// empty").
const std::string LOG_TEXT =
    "<?xml version='1.0'?>\n<Events "
    "xmlns='http://www.netapp.com/schemas/ONTAP/2007/AuditLog'></Events>\n";

// One line for each finding, used as the message of a failed expectation, so that a failure shows
// what the check did report. A verdict other than ok and note is printed as PROBLEM.
std::string describe(const check::Report& report) {
  std::string out;
  for (const auto& f : report.findings) {
    const char* tag = f.verdict == Verdict::ok     ? "ok"
                      : f.verdict == Verdict::note ? "note"
                                                   : "PROBLEM";
    out += fmt::format("{} {}: {}\n", tag, f.place, f.text);
  }
  return out;
}

// Gives each test a directory of its own as the working directory, since run_check() takes no path
// and config.json is written there. good_config() supplies a configuration that passes; the tests
// then spoil it or the database.
class CheckTest : public ::testing::Test {
 protected:
  // Members are built in the order of declaration and destroyed in reverse. cwd_ is built from
  // work_'s path, so work_ has to stay above it.
  TempDir work_;
  ScopedCwd cwd_{work_.path()};
  FakeBin bin_;

  void SetUp() override {
    // Mounted unless a file ".unmounted" says otherwise; mount leaves a trace if ever run.
    bin_.add("findmnt", "[ -e '" + (work_ / ".unmounted").string() + "' ] && exit 1; exit 0");
    // The fake fails with a status other than 0 and leaves the file behind, so a call of mount
    // shows even if the caller ignores its failure. The path stands in single quotes in the script
    // and must not contain one itself.
    bin_.add("mount", "touch '" + (work_ / ".mount-was-run").string() + "'; exit 32");
  }

  // Names the path only; good_config() creates the directory.
  fs::path svm_dir() const { return work_ / "svm1"; }

  // A configuration that passes, for `db`, with its log in place.
  Json good_config(TestDatabase& db) {
    // The directory must exist before the log can be written into it. The large test deletes this
    // tree before each case, so it is built anew here each time.
    fs::create_directories(svm_dir());
    write_file(svm_dir() / "audit.xml", LOG_TEXT);
    // The log is given by its name alone and lies inside auditlog_svm, which is an absolute or
    // relative path as work_ gives it. The single entry is svms[0] in the findings.
    return Json{{"database", db.config_json()},
                {"svms", Json::array({Json{{"auditlog_svm", svm_dir().string()},
                                           {"auditlog_mount", "filer:/svm1"},
                                           {"auditlog_log", "audit.xml"}}})}};
  }
};

}  // namespace

// Ties check::TABLE_COLUMNS to the code that builds the rows. A column added to a row but not to
// that list, or the other way round, fails here instead of being missed by the check.
TEST(CheckColumns, AreTheColumnsThatRowsName) {
  // One event of each stored ID: the columns of their rows are every column the service
  // writes, and the check must ask the table for each of them and for nothing else.
  TempDir dir;
  std::string doc = "<Events xmlns='http://www.netapp.com/schemas/ONTAP/2007/AuditLog'>";
  // The events carry an ID and a time but no Data items. That is enough, because the comparison is
  // about the columns a row names and not about their values.
  for (const char* id : {"4656", "4624", "4625", "4634", "4659", "4660", "4663", "4719", "4907"}) {
    doc += std::string("<Event><System><EventID>") + id +
           "</EventID><TimeCreated SystemTime='2026-01-01T00:00:00Z'/></System>"
           "<EventData/></Event>";
  }
  write_file(dir / "a.xml", doc + "</Events>");
  auditlog::EventProcessor processor;
  auto rows = auditlog::process_xml_data((dir / "a.xml").string(), auditlog::NAMESPACE, processor,
                                         std::nullopt);
  // One row for each of the nine events. If an event were dropped, its columns would be missing
  // from the set below and the comparison would mislead.
  ASSERT_EQ(rows.size(), 9u);
  std::set<std::string> columns;
  for (const auto& row : rows) {
    for (const auto& field : row) columns.insert(std::string(field.column));
  }
  std::set<std::string> listed(check::TABLE_COLUMNS.begin(), check::TABLE_COLUMNS.end());
  // A set holds a name once, so the sizes agree only if the list has no duplicates. The comparison
  // of the two sets below could not show that.
  EXPECT_EQ(listed.size(), check::TABLE_COLUMNS.size());  // none twice
  // Equality works in both directions: a column the rows name but the list lacks fails, and so
  // does a listed column that no row names.
  EXPECT_EQ(listed, columns);
}

// Every case starts from a configuration that passes and a new database, lets `prepare` change one
// thing, runs the check and looks for the one finding it names. To add a case, add a row to the
// table; the loop below needs a change only if the case leaves something behind that the loop does
// not yet clear away.
TEST_F(CheckTest, GoodConfigurationAndEachKindOfProblem) {
  // What a case may change besides the configuration; undone after the case.
  struct Env {
    // These are references to locals of the loop. What a `prepare` puts into `role` or `path`
    // therefore outlives its own call and is still in force when the check runs.
    TestDatabase& db;
    std::optional<TestRole>& role;
    std::optional<ScopedEnv>& path;
    fs::path work;
    fs::path svm_dir;
  };
  using Prepare = std::function<void(Json&, Env&)>;
  // For cases that touch nothing but the configuration. The function is captured by value, since
  // it is called long after edit() has returned.
  auto edit = [](std::function<void(Json&)> f) -> Prepare {
    return [f](Json& config, Env&) { f(config); };
  };
  // Runs the statement in the case's own database, over the connection of the test and not that of
  // the configuration, so it works whatever rights the configured role has.
  auto sql = [](std::string statement) -> Prepare {
    return [statement](Json&, Env& env) { env.db.query(statement); };
  };
  // Replaces the log that good_config() wrote. In the case "log not XML" the finding quotes the
  // first 20 bytes: "Event ID,Time" is 13, the line break shown as \x0a is 1 and "4663,n" is 6.
  auto log_text = [](std::string text) -> Prepare {
    return [text](Json&, Env& env) { write_file(env.svm_dir / "audit.xml", text); };
  };
  // The service's role, with the rights of sql/grants.sql less what `revoke` takes back.
  auto granted = [](std::string revoke) -> Prepare {
    // The order matters: the role must exist before grants.sql can name it, and a right must be
    // granted before it can be taken back. An empty `revoke` leaves the full grants in place,
    // which is the case that has to pass.
    return [revoke](Json& c, Env& env) {
      env.role.emplace(env.db, "");
      env.db.run_script("grants.sql", {"role=" + env.role->name()});
      if (!revoke.empty()) env.db.query(with_role(revoke, env.role->name()));
      // Replaces the whole database object, so the check connects as the new role. With the
      // original login the revoked right would not be noticed.
      c["database"] = env.role->config_json();
    };
  };
  // Recognised by its address and not by its text. A case without a config.json must name NO_FILE
  // itself, as another literal with the same text is not sure to have the same address.
  static const char* const NO_FILE = "";
  struct Case {
    const char* name;
    // Runs after good_config() and before config.json is written, so its changes to the
    // configuration reach the file. With `file` set, the configuration it edits is not written at
    // all.
    Prepare prepare;
    Verdict verdict;             // of the finding at `place`
    const char* place;           // "" when the check passes without notes
    const char* text;            // part of that finding's text ({role}: the case's role)
    const char* file = nullptr;  // config.json's text instead of the configuration; NO_FILE
  };
  // Problems come with the place in the configuration they belong to, such as
  // svms[0].auditlog_log. Faults of the database server, its tables and its rights are found under
  // plain "database", and there the text tells them apart.
  const Case cases[] = {
      {"all well", edit([](Json&) {}), Verdict::ok, "", ""},
      {"metrics configured", edit([](Json& c) {
         c["metrics"] = {{"listen", "127.0.0.1:9464"}};
       }),
       Verdict::ok, "metrics.listen", "served on 127.0.0.1:9464"},
      {"share not mounted yet", [](Json&, Env& env) { write_file(env.work / ".unmounted", ""); },
       Verdict::note, "svms[0]", "is not mounted; the service will mount filer:/svm1 there"},
      {"no config.json", edit([](Json&) {}), Verdict::problem, "config.json",
       "cannot be read: cannot open config.json", NO_FILE},
      {"not JSON", edit([](Json&) {}), Verdict::problem, "config.json",
       "cannot be read: ", "{\"svms\": ["},
      {"top level not an object", edit([](Json&) {}), Verdict::problem, "config.json",
       "the top level is an array, not an object", "[]"},
      {"metrics not an object", edit([](Json& c) { c["metrics"] = 9464; }), Verdict::problem,
       "metrics", "must be an object"},
      {"metrics.listen a host name", edit([](Json& c) {
         c["metrics"] = {{"listen", "localhost:9464"}};
       }),
       Verdict::problem, "metrics.listen", "not \"localhost:9464\""},
      {"stall timeout as text", edit([](Json& c) { c["database_stall_timeout"] = "60"; }),
       Verdict::problem, "database_stall_timeout", "not a number of seconds from 0 to 86400"},
      {"stall timeout inside database",
       edit([](Json& c) { c["database"]["database_stall_timeout"] = 60; }), Verdict::problem,
       "database.database_stall_timeout", "is not a PostgreSQL connection parameter"},
      {"database null", edit([](Json& c) { c["database"] = nullptr; }), Verdict::problem,
       "database", "is a null, not an object"},
      {"misspelt database member", edit([](Json& c) { c["database"]["hots"] = "db1"; }),
       Verdict::problem, "database.hots", "is not a PostgreSQL connection parameter"},
      {"database member an object",
       edit([](Json& c) { c["database"]["sslmode"] = Json::object(); }), Verdict::problem,
       "database.sslmode", "must be text or a number"},
      {"database unreachable",
       edit([](Json& c) { c["database"]["port"] = std::to_string(free_port()); }), Verdict::problem,
       "database", "cannot use database \""},
      {"no such database", edit([](Json& c) { c["database"]["database"] = "svmac_none"; }),
       Verdict::problem, "database", "cannot use database \"svmac_none\""},
      {"no table", sql("DROP TABLE audit_events"), Verdict::problem, "database",
       "there is no table audit_events"},
      {"a column missing", sql("ALTER TABLE audit_events DROP COLUMN old_sd"), Verdict::problem,
       "database", "audit_events: it lacks the columns old_sd"},
      {"the plain table of the 41 columns",
       sql(std::string("DROP TABLE audit_events, audit_read_positions;") + PLAIN_SCHEMA),
       Verdict::ok, "", ""},
      {"tables of an earlier sql/schema.sql",
       sql("ALTER TABLE audit_read_positions DROP COLUMN record_number"), Verdict::problem,
       "database", "made by an earlier sql/schema.sql: run it again"},
      {"time_created not a time", sql("ALTER TABLE audit_events ALTER time_created TYPE text"),
       Verdict::problem, "database", "time_created is text, not a timestamp"},
      {"a further column that refuses every row",
       sql("ALTER TABLE audit_events ADD COLUMN site text NOT NULL"), Verdict::problem, "database",
       "site is NOT NULL without a default"},
      {"INSERT not granted", granted("REVOKE INSERT ON audit_events FROM {role}"), Verdict::problem,
       "database", "audit_events: role {role} may not INSERT it"},
      {"the id sequence not granted",
       granted("REVOKE USAGE ON SEQUENCE audit_events_id_seq FROM {role}"), Verdict::problem,
       "database", "may not use the sequence public.audit_events_id_seq"},
      {"positions not readable", granted("REVOKE SELECT ON audit_read_positions FROM {role}"),
       Verdict::problem, "database", "audit_read_positions: role {role} may not SELECT it"},
      {"a position may not be moved on",
       granted("REVOKE UPDATE ON audit_read_positions FROM {role}"), Verdict::problem, "database",
       "audit_read_positions: role {role} may not UPDATE it"},
      {"a position may not be forgotten",
       granted("REVOKE DELETE ON audit_read_positions FROM {role}"), Verdict::problem, "database",
       "audit_read_positions: role {role} may not DELETE it"},
      {"all granted to another role by sql/grants.sql", granted(""), Verdict::ok, "", ""},
      {"no SVM entries", edit([](Json& c) { c["svms"] = Json::array(); }), Verdict::problem, "svms",
       "no SVM entries"},
      {"svms not an array", edit([](Json& c) {
         // The object has a member, so the finding has to come from its type and cannot be
         // mistaken for the one about an empty list.
         c["svms"] = Json::object({{"a", 1}});
       }),
       Verdict::problem, "svms", "is an object, not an array"},
      {"entry not an object", edit([](Json& c) { c["svms"].push_back("svm2"); }), Verdict::problem,
       "svms[1]", "is a string, not an object"},
      {"entry without a log", edit([](Json& c) { c["svms"][0].erase("auditlog_log"); }),
       Verdict::problem, "svms[0].auditlog_log", "is missing or empty: the service skips"},
      {"SVM name not text", edit([](Json& c) { c["svms"][0]["auditlog_svm"] = 7; }),
       Verdict::problem, "svms[0].auditlog_svm", "must be text, not 7"},
      {"mount point a file",
       [](Json& c, Env& env) {
         // A path that exists but is a file. The log is then out of reach as well, yet only the
         // mount point may be reported, because the loop allows one problem for each case.
         write_file(env.work / "plain", "");
         c["svms"][0]["auditlog_svm"] = (env.work / "plain").string();
       },
       Verdict::problem, "svms[0].auditlog_svm", "exists but is not a directory"},
      {"no findmnt",
       [](Json&, Env& env) {
         // PATH is pointed at a directory with nothing in it, which hides the fake findmnt as well
         // as a real one. `path` holds the change until the end of this turn of the loop.
         fs::create_directories(env.work / "empty");
         env.path.emplace("PATH", (env.work / "empty").string());
       },
       Verdict::problem, "svms[0]", "findmnt is not on the search path"},
      {"log missing", [](Json&, Env& env) { fs::remove(env.svm_dir / "audit.xml"); },
       Verdict::problem, "svms[0].auditlog_log", "audit.xml does not exist"},
      {"log not XML", log_text("Event ID,Time\n4663,noon\n"), Verdict::problem,
       "svms[0].auditlog_log", "is not XML: it begins with \"Event ID,Time\\x0a4663,n\""},
      {"log empty", log_text(""), Verdict::problem, "svms[0].auditlog_log", "is empty, not XML"},
      {"log written as EVTX", log_text(std::string("ElfFile\0", 8) + std::string(600, '\0')),
       Verdict::ok, "svms[0]", "audit.xml is readable EVTX"},
      {"log a directory",
       [](Json&, Env& env) {
         // The file has to go first: a directory cannot be created under a name that a regular
         // file holds.
         fs::remove(env.svm_dir / "audit.xml");
         fs::create_directory(env.svm_dir / "audit.xml");
       },
       Verdict::problem, "svms[0].auditlog_log", "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for every case, since some of them drop tables or columns and the next one
    // must not see that.
    TestDatabase db;
    std::optional<TestRole> role;  // goes before the database
    std::optional<ScopedEnv> path;
    // Clears what the last case did to the log. After "log a directory", for example, audit.xml is
    // a directory and good_config() could not write its file there.
    fs::remove_all(svm_dir());
    Json config = good_config(db);
    Env env{db, role, path, work_.path(), svm_dir()};
    // Comes after good_config(), whose log and configuration it spoils, and before the file is
    // written below.
    c.prepare(config, env);
    // Removes the file of the case before. Without this the case with NO_FILE would find an old
    // config.json and pass or fail by its contents.
    fs::remove(work_ / "config.json");
    // Three ways: no `file` writes the configuration as JSON, NO_FILE writes nothing, and other
    // text is written as it stands, which allows a file that is not JSON.
    if (c.file == nullptr) {
      write_file(work_ / "config.json", config.dump());
    } else if (c.file != NO_FILE) {
      write_file(work_ / "config.json", c.file);
    }

    check::Report report = check::run_check();

    // The next case must find the share mounted again. Removing a file that is not there is no
    // error.
    fs::remove(work_ / ".unmounted");
    std::string text = describe(report);
    std::size_t problems = report.count(Verdict::problem);
    // An empty place stands for a clean pass. Notes count against it too; findings with the
    // verdict ok do not.
    if (std::string(c.place).empty()) {
      EXPECT_EQ(problems, 0u) << text;
      EXPECT_EQ(report.count(Verdict::note), 0u) << text;
    } else {
      // The role's name is known only at run time, so it is filled in here. Cases without a role
      // use their text unchanged.
      std::string want = role ? with_role(c.text, role->name()) : c.text;
      // Verdict, place and text must match in the same finding. Several findings may share the
      // place "database", so a match on the place alone would prove little.
      auto found = std::find_if(report.findings.begin(), report.findings.end(), [&](auto& f) {
        return f.verdict == c.verdict && f.place == c.place &&
               f.text.find(want) != std::string::npos;
      });
      EXPECT_NE(found, report.findings.end()) << text;
      // Each case has one fault: nothing else is reported as a problem.
      EXPECT_EQ(problems, c.verdict == Verdict::problem ? 1u : 0u) << text;
    }
    std::FILE* out = std::tmpfile();
    // The return value serves as an exit status: 1 with at least one problem, otherwise 0. A note
    // does not count, so "share not mounted yet" gives 0.
    EXPECT_EQ(check::print(report, out), problems == 0 ? 0 : 1);
    std::fclose(out);
    // It mounts nothing and writes no log file.
    EXPECT_FALSE(fs::exists(work_ / ".mount-was-run"));
    EXPECT_FALSE(fs::exists(work_ / "varn_logging.log"));
  }
}

// Checks what is reported on a database that is in order: a plain table, a partitioned one, and a
// partitioned one with an event outside its partitions. None of them may count as a problem.
TEST_F(CheckTest, ReportsTheLayoutAndTheRetentionItFinds) {
  // Midnight UTC of the day `n` days from today, in the form the findings use. If today is
  // 2026-01-31, day(-30) is "2026-01-01 00:00" and day(5) is "2026-02-05 00:00".
  auto day = [](int n) {
    std::chrono::year_month_day d{
        std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) +
        std::chrono::days(n)};
    return fmt::format("{:04}-{:02}-{:02} 00:00", static_cast<int>(d.year()),
                       static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  };
  // With daily partitions and 30 days of retention the report counts 35 partitions: 30 for the
  // days past, one for today and 4 for the days ahead. day(5) is the end of the last one and no
  // longer inside it.
  const std::string partitioned = TestDatabase::partitioned_schema(
      "SET svm_audit.partition_interval = 'daily'; SET svm_audit.retention = '30 days';");
  struct Case {
    const char* name;
    std::string schema;
    const char* sql;
    Verdict verdict;
    std::string text;
  };
  // The inserted event lies 40 days ahead, past the end at day(5), so no daily partition takes it
  // and it lands in the default one. That gives a note, not a problem.
  const Case cases[] = {
      {"plain", TestDatabase::shipped_schema(), "", Verdict::ok,
       "audit_events is one table (sql/schema.sql): no partitions, no retention"},
      {"partitioned", partitioned, "", Verdict::ok,
       fmt::format("audit_events is partitioned by time_created, 35 partitions from {} to {} UTC, "
                   "partitions of 1 day, retention 30 days (pg_partman)",
                   day(-30), day(5))},
      {"an event beyond the partitions", partitioned,
       "INSERT INTO audit_events (auditlog_svm, time_created, event_key)"
       " VALUES ('svm1', now() + interval '40 days', '\\x00')",
       Verdict::note,
       fmt::format("1 events from {} UTC on are in the default partition: "
                   "audit_events_maintenance() moves them into partitions of their own when "
                   "maintenance reaches their time",
                   day(5))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db(c.schema);
    // An empty statement means the schema is used as created.
    if (*c.sql != '\0') db.query(c.sql);
    write_file(work_ / "config.json", good_config(db).dump());

    check::Report report = check::run_check();

    std::string text = describe(report);
    auto found = std::find_if(report.findings.begin(), report.findings.end(), [&](auto& f) {
      return f.verdict == c.verdict && f.place == "database" &&
             f.text.find(c.text) != std::string::npos;
    });
    EXPECT_NE(found, report.findings.end()) << text;
    // Holds for the case with the note as well: it must not turn into a problem.
    EXPECT_EQ(report.count(Verdict::problem), 0u) << text;
  }
}

// The finding has two halves: which event IDs are stored, which depends on the column event_data,
// and how many events of each ID the last seven days brought.
TEST_F(CheckTest, CountsTheEventsOfTheLastWeekByEventId) {
  struct Case {
    const char* name;
    const char* sql;
    std::string text;
  };
  // Of these four rows three are counted: 4663 twice and 9999 once, hence "4663 2, 9999 1". The
  // 4624 row is eight days old and must not appear.
  const std::string rows =
      "INSERT INTO audit_events (auditlog_svm, event_id, time_created, event_key) VALUES"
      " ('svm1', '4663', now() - interval '1 hour', '\\x01'),"
      " ('svm1', '4663', now() - interval '2 days', '\\x02'),"
      " ('svm1', '9999', now() - interval '3 days', '\\x03'),"
      " ('svm1', '4624', now() - interval '8 days', '\\x04');";  // older than a week
  // The second case borrows its statement from `rows`, which must therefore outlive the table. The
  // last case shows that event_data may be missing: the finding stays ok and only its wording
  // changes, unlike the loss of old_sd in the large test.
  const Case cases[] = {
      {"no events", "",
       "every event ID is stored, with its Data items in event_data; stored in the last 7 days, "
       "by event ID: none"},
      {"events", rows.c_str(),
       "every event ID is stored, with its Data items in event_data; stored in the last 7 days, "
       "by event ID: 4663 2, 9999 1"},
      {"a table without event_data", "ALTER TABLE audit_events DROP COLUMN event_data",
       "the event IDs of the column maps are stored; stored in the last 7 days, by event ID: "
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db;
    if (*c.sql != '\0') db.query(c.sql);
    write_file(work_ / "config.json", good_config(db).dump());
    check::Report report = check::run_check();
    std::string text = describe(report);
    auto found = std::find_if(report.findings.begin(), report.findings.end(), [&](auto& f) {
      return f.verdict == Verdict::ok && f.place == "database" &&
             f.text.find(c.text) != std::string::npos;
    });
    EXPECT_NE(found, report.findings.end()) << text;
  }
}
