// Every event ID stored with all its Data items (event_data), end to end: the service binary
// against a real PostgreSQL reads the same events written as XML and as EVTX. With the shipped
// schema every event is stored, mapped or not, and its key tells apart events that differ in
// one item; a table without event_data keeps the mapped IDs alone; a table of the release
// before event_data gains the column when sql/schema.sql runs again.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auditlog/event_processors.h"
#include "auditlog/evtx.h"
#include "config/config.h"
#include "evtx_writer.h"
#include "store/store.h"
#include "support/build_paths.h"
#include "support/db.h"
#include "support/evtx_xml.h"
#include "support/service_runs.h"
#include "support/support.h"
#include "verify/verify.h"

using namespace testing_support;
using config::Json;
using evtx_writer::Element;

namespace {

struct Item {
  // An item without a name is expected in event_data under the empty key, as the permission change
  // among the cases shows.
  const char* name;  // nullptr: a Data element without a Name
  std::string text;
};

// An event of `id` at second `second` of 2026-03-01 10:00 UTC with `items` in its EventData.
Element event(const std::string& id, int second, const std::vector<Item>& items) {
  // Builds an element without children. The fields are positional: name, attributes, text,
  // children and a last one left empty here.
  auto leaf = [](std::string name, std::string text, std::vector<evtx_writer::Attribute> a = {}) {
    return Element{std::move(name), std::move(a), std::move(text), {}, ""};
  };
  Element system{"System", {}, "", {}, ""};
  // Seconds below 10 get a leading zero, 5 giving "10:00:05Z". The value must stay within 0 to 59,
  // as nothing here carries over into the minutes.
  std::string time =
      "2026-03-01T10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + "Z";
  // The order of these children is relied on elsewhere: the tests find the event ID at
  // `children[0].children[0]` and the time at `children[0].children[2].attributes[0]`. Insert new
  // elements after them, or change those places too.
  system.children = {leaf("EventID", id), leaf("EventName", "Event " + id),
                     leaf("TimeCreated", "", {{"SystemTime", time, {}}}), leaf("Computer", "svm1")};
  Element data{"EventData", {}, "", {}, ""};
  for (const Item& item : items) {
    std::vector<evtx_writer::Attribute> name;
    // A null name leaves the attribute out altogether, which is not the same as writing an empty
    // Name.
    if (item.name != nullptr) name.push_back({"Name", item.name, {}});
    data.children.push_back(leaf("Data", item.text, name));
  }
  return Element{"Event", {}, "", {system, data}, ""};
}

// The namespace stands once on the root, and the events inherit it. Both writers take the same
// elements, so a difference between the rows of the two formats comes from reading them.
void write_xml(const fs::path& path, const std::vector<Element>& events) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Events xmlns=\"" +
                    std::string(auditlog::AUDIT_NAMESPACE_URI) + "\">";
  for (const Element& e : events) xml += element_xml(e) + "\n";
  write_file(path, xml + "</Events>");
}

void write_evtx(const fs::path& path, const std::vector<Element>& events) {
  evtx_writer::Writer w(path.string(), evtx_writer::Options{});
  // Taken by copy, since the namespace is added to each event. An EVTX record has no common root
  // around it as the XML file has, so each one declares the namespace itself.
  for (Element e : events) {
    e.attributes.push_back({"xmlns", std::string(evtx::EVENT_NAMESPACE_URI), {}});
    w.add(e, 0);
  }
  w.finish();
}

// One list serves both sides: `with_subject` puts it into the event written and `subject_json`
// into the JSON expected. A changed value therefore stays in step, apart from the name and domain
// repeated in the expected columns.
const std::vector<Item> SUBJECT = {{"SubjectIP", "10.0.0.7"},
                                   {"SubjectUserSid", "S-1-5-21-1-2-3-1013"},
                                   {"SubjectUserIsLocal", "false"},
                                   {"SubjectDomainName", "CORP"},
                                   {"SubjectUserName", "alice"}};

std::vector<Item> with_subject(std::vector<Item> items) {
  // The subject goes in front of the event's own items. This matters for the file alone, as the
  // order of keys plays no part when jsonb values are compared.
  items.insert(items.begin(), SUBJECT.begin(), SUBJECT.end());
  return items;
}

Json subject_json(Json items) {
  for (const Item& i : SUBJECT) items[i.name] = i.text;
  return items;
}

// The columns that the tests look at, in this order.
const char* const COLUMNS =
    "event_id, event_name, computer, subject_user_name, subject_domain_name, object_type, "
    "object_name, information_set, old_sd, new_sd, target_username";

// One event with what must become of it: the mapped columns as text and the whole of its items as
// JSON. The two are stated separately because an item can be in event_data while its column stays
// NULL.
struct Case {
  const char* what;
  Element event;
  // The columns above after event_id, event_name and computer, NULL as nullopt.
  std::vector<std::optional<std::string>> columns;
  Json event_data;
};

using Opt = std::optional<std::string>;
const Opt NUL = std::nullopt;

// Eight events, of which 4663, 4907 and 4624 are mapped and the other five are not. The tests on a
// table without event_data count on this split, so a new case changes their numbers. Apart from
// the two renames, which share second 1, the seconds rise in the order listed.
std::vector<Case> cases() {
  // Both renames share this old path, their time, their ID and their handle. They differ in
  // NewPath alone, so their keys can tell them apart only if that item goes into the key.
  const std::string rename_old = "(vol1);/dept/plan.docx";
  // The eight columns are user, domain, object type, object name, information set, old and new
  // descriptor and target user. For a rename the last five are NULL: its paths come as OldPath and
  // NewPath, and its empty InformationSet gives NULL in the column but "" in event_data. 4670
  // spells its items OldSd and NewSd and leaves the descriptor columns NULL, where 4907 with OldSD
  // and NewSD fills them. The repeated PrivilegeList becomes an array in the order of the file.
  return {
      {"a rename",
       event("9999", 1,
             with_subject({{"ObjectServer", "Security"},
                           {"ObjectType", "File"},
                           {"HandleID", "00000000000401;00;000000c0;0b5a9e6f"},
                           {"OldPath", rename_old},
                           {"NewPath", "(vol1);/dept/plan \xf0\x9f\x98\x80.docx"},
                           {"InformationSet", ""}})),
       {"alice", "CORP", "File", NUL, NUL, NUL, NUL, NUL},
       subject_json({{"ObjectServer", "Security"},
                     {"ObjectType", "File"},
                     {"HandleID", "00000000000401;00;000000c0;0b5a9e6f"},
                     {"OldPath", rename_old},
                     {"NewPath", "(vol1);/dept/plan \xf0\x9f\x98\x80.docx"},
                     {"InformationSet", ""}})},
      {"the same rename to another name",
       event("9999", 1,
             with_subject({{"ObjectServer", "Security"},
                           {"ObjectType", "File"},
                           {"HandleID", "00000000000401;00;000000c0;0b5a9e6f"},
                           {"OldPath", rename_old},
                           {"NewPath", "(vol1);/dept/plan-v2.docx"},
                           {"InformationSet", ""}})),
       {"alice", "CORP", "File", NUL, NUL, NUL, NUL, NUL},
       subject_json({{"ObjectServer", "Security"},
                     {"ObjectType", "File"},
                     {"HandleID", "00000000000401;00;000000c0;0b5a9e6f"},
                     {"OldPath", rename_old},
                     {"NewPath", "(vol1);/dept/plan-v2.docx"},
                     {"InformationSet", ""}})},
      {"an unlink with a line break in its name",
       event("9998", 2,
             with_subject({{"ObjectType", "File"},
                           {"ObjectName", "(vol1);/dept/old\r\nname.txt"},
                           {"InformationSet", "1"}})),
       {"alice", "CORP", "File", "(vol1);/dept/old\r\nname.txt", "1", NUL, NUL, NUL},
       subject_json({{"ObjectType", "File"},
                     {"ObjectName", "(vol1);/dept/old\r\nname.txt"},
                     {"InformationSet", "1"}})},
      {"a permission change, with an unnamed item and a repeated one",
       event("4670", 3,
             with_subject({{"ObjectType", "Directory"},
                           {"ObjectName", "(vol1);/dept"},
                           {"OldSd", "O:BAD:(A;;FA;;;BA)"},
                           {"NewSd", "O:BAD:(A;;FA;;;BA)(A;;FR;;;WD)"},
                           {nullptr, "free\ttext"},
                           {"PrivilegeList", "SeBackupPrivilege"},
                           {"PrivilegeList", "SeRestorePrivilege"}})),
       {"alice", "CORP", "Directory", "(vol1);/dept", NUL, NUL, NUL, NUL},
       subject_json({{"ObjectType", "Directory"},
                     {"ObjectName", "(vol1);/dept"},
                     {"OldSd", "O:BAD:(A;;FA;;;BA)"},
                     {"NewSd", "O:BAD:(A;;FA;;;BA)(A;;FR;;;WD)"},
                     {"", "free\ttext"},
                     {"PrivilegeList", Json::array({"SeBackupPrivilege", "SeRestorePrivilege"})}})},
      {"a share added",
       event(
           "5142", 4,
           with_subject(
               {{"ShareName", "\\\\*\\finance"}, {"SharePath", "/vol/fin"}, {"ShareComment", ""}})),
       {"alice", "CORP", NUL, NUL, NUL, NUL, NUL, NUL},
       subject_json(
           {{"ShareName", "\\\\*\\finance"}, {"SharePath", "/vol/fin"}, {"ShareComment", ""}})},
      {"a mapped access, its items beyond the columns kept too",
       event("4663", 5,
             with_subject({{"ObjectServer", "Security"},
                           {"ObjectType", "File"},
                           {"HandleID", "h1"},
                           {"ObjectName", "(vol1);/dept/a.txt"},
                           {"AccessList", "%%4416 "},
                           {"AccessMask", "1"},
                           {"InformationRequested", "File Type; File Size;"}})),
       {"alice", "CORP", "File", "(vol1);/dept/a.txt", NUL, NUL, NUL, NUL},
       subject_json({{"ObjectServer", "Security"},
                     {"ObjectType", "File"},
                     {"HandleID", "h1"},
                     {"ObjectName", "(vol1);/dept/a.txt"},
                     {"AccessList", "%%4416 "},
                     {"AccessMask", "1"},
                     {"InformationRequested", "File Type; File Size;"}})},
      {"a mapped policy change, old and new descriptors",
       event("4907", 6,
             with_subject({{"ObjectType", "Directory"},
                           {"ObjectName", "(vol1);/dept"},
                           {"OldSD", "D:(A;;FA;;;BA)"},
                           {"NewSD", "D:(A;;FA;;;WD)"}})),
       {"alice", "CORP", "Directory", "(vol1);/dept", NUL, "D:(A;;FA;;;BA)", "D:(A;;FA;;;WD)", NUL},
       subject_json({{"ObjectType", "Directory"},
                     {"ObjectName", "(vol1);/dept"},
                     {"OldSD", "D:(A;;FA;;;BA)"},
                     {"NewSD", "D:(A;;FA;;;WD)"}})},
      {"a mapped logon",
       event("4624", 7, {{"IpAddress", "10.0.0.8"}, {"TargetUserName", "bob"}, {"LogonType", "3"}}),
       {NUL, NUL, NUL, NUL, NUL, NUL, NUL, "bob"},
       Json{{"IpAddress", "10.0.0.8"}, {"TargetUserName", "bob"}, {"LogonType", "3"}}},
  };
}

Json entry(const fs::path& svm, const std::string& log) {
  return Json{
      {"auditlog_svm", svm.string()}, {"auditlog_mount", "filer:/svm"}, {"auditlog_log", log}};
}

// `s` as an SQL literal (the test's values hold no "$json$").
std::string dollar_quoted(const std::string& s) { return "$json$" + s + "$json$"; }

class EventData : public ::testing::Test {
 protected:
  // With findmnt succeeding and mount refusing, the service reads the log from a plain temporary
  // directory, and the tests need no mount rights.
  void SetUp() override {
    bin_.add("findmnt", "exit 0");
    bin_.add("mount", "echo 'mount: refused' >&2; exit 32");
  }

  // Writes the events as `log` (XML or EVTX by its name) in a directory of their own, with a
  // configuration pointing at `db`.
  void prepare(TempDir& dir, TestDatabase& db, const std::string& log,
               const std::vector<Element>& events) {
    fs::path svm = dir / "svm1";
    fs::create_directories(svm);
    // The suffix of the log's name decides the format written, and the same name goes into the
    // configuration, so the file and the entry that points to it agree.
    if (log.ends_with(".evtx")) {
      write_evtx(svm / log, events);
    } else {
      write_xml(svm / log, events);
    }
    write_file(dir / "config.json",
               Json{{"database", db.config_json()}, {"svms", {entry(svm, log), END_ENTRY}}}.dump());
  }

  FakeBin bin_;
};

}  // namespace

// For each format the events go through four stages on a database of their own: stored and
// compared row by row, verified as a trail, changed and put back, and read a second time. The
// later stages rely on the rows of the first, so their order matters.
TEST_F(EventData, EveryEventIsStoredWithAllItsDataInBothFormats) {
  const std::vector<Case> all = cases();
  std::vector<Element> events;
  for (const Case& c : all) events.push_back(c.event);
  for (const char* log : {"audit_last.xml", "audit_last.evtx"}) {
    SCOPED_TRACE(log);
    TempDir dir;
    TestDatabase db;
    prepare(dir, db, log, events);
    std::string out = read_once(dir.path());
    EXPECT_EQ(count_occurrences(out, " - ERROR - "), 0) << out;
    EXPECT_EQ(count_occurrences(out, "No processor found"), 0) << out;
    // An ASSERT, because the comparisons that follow make sense only with one row for each of the
    // eight cases.
    ASSERT_EQ(db.query("SELECT count(*) FROM audit_events")[0][0], std::to_string(all.size()))
        << out;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Case& c = all[i];
      SCOPED_TRACE(c.what);
      // The row is looked up by the whole JSON value. jsonb equality ignores the order of keys and
      // the spacing, so the order in which `dump` writes them does not matter, while a missing,
      // extra or altered item finds no row.
      std::string want = c.event_data.dump();
      // Each event's row is the one of its time whose event_data is the one expected.
      auto rows = db.query(std::string("SELECT ") + COLUMNS +
                           ", event_data::text FROM audit_events WHERE event_data = " +
                           dollar_quoted(want) + "::jsonb");
      // Exactly one row, also for the renames, whose values differ in NewPath. On failure the
      // message shows what was stored instead.
      ASSERT_EQ(rows.size(), 1u)
          << want << "\nstored:\n"
          << db.query("SELECT string_agg(event_data::text, E'\\n') FROM audit_events")[0][0]
                 .value_or("");
      const auto& row = rows[0];
      const std::string& id = c.event.children[0].children[0].text;
      EXPECT_EQ(row[0], id);
      EXPECT_EQ(row[1], "Event " + id);
      EXPECT_EQ(row[2], "svm1");
      // The query gives three leading columns, the eight of the case and event_data as text at the
      // end. Dropping 3 in front and 1 behind leaves the eight that `columns` lists, so a column
      // added to COLUMNS needs a value in every case.
      std::vector<std::optional<std::string>> got(row.begin() + 3, row.end() - 1);
      EXPECT_EQ(got, c.columns);
      // The text, as the server gives it back, holds each value exactly: read back one by one.
      for (const auto& [name, value] : c.event_data.items()) {
        // The array of the repeated PrivilegeList is passed over, as it is no single text to
        // compare; the lookup of the whole value has covered it already.
        if (!value.is_string()) continue;
        // ->> gives the value as plain text with its JSON escapes undone, so the line break, the
        // tab, the backslashes and the emoji are compared as they were written. Dollar quoting
        // brings them to the server without SQL escaping.
        EXPECT_EQ(db.query("SELECT event_data->>" + dollar_quoted(name) +
                           " FROM audit_events WHERE event_data = " + dollar_quoted(want) +
                           "::jsonb")[0][0],
                  value.get<std::string>())
            << name;
      }
    }

    // The trail holds these rows too: their keys come back from what the server stores, and
    // a Data item changed behind the service's back is found.
    {
      store::PgConnection conn = store::connect(db.config_json());
      // With the shipped schema and one SVM there is one trail. It has to be intact before the
      // change, or the broken result further down would prove nothing.
      auto trail = verify::verify_chains(conn, {});
      ASSERT_EQ(trail.size(), 1u);
      EXPECT_TRUE(trail[0].intact()) << verify::describe(trail[0]);
      // Event 5142 is the one with a ShareName. The inner double quotes make the new value a JSON
      // string, x, and nothing else in the row changes, so a trail that is no longer intact must
      // have noticed this item.
      db.query(
          "UPDATE audit_events SET event_data = jsonb_set(event_data, '{ShareName}', "
          "'\"x\"') WHERE event_id = '5142'");
      trail = verify::verify_chains(conn, {});
      EXPECT_FALSE(trail.at(0).intact());
      // Puts back the exact old value, \\*\finance. It goes in as text through to_jsonb, which
      // leaves the escaping of its backslashes to the server. That the trail is intact again shows
      // that the check depends on the content and not on the row having been updated.
      db.query(
          "UPDATE audit_events SET event_data = jsonb_set(event_data, '{ShareName}', "
          "to_jsonb(" +
          dollar_quoted("\\\\*\\finance") + "::text)) WHERE event_id = '5142'");
      trail = verify::verify_chains(conn, {});
      EXPECT_TRUE(trail.at(0).intact()) << verify::describe(trail[0]);
    }

    // A read of the whole file again (its position forgotten) stores nothing twice: every
    // event, the two renames included, is known by its key.
    db.query("DELETE FROM audit_read_positions");
    out = read_once(dir.path());
    // All eight are met again and recognised. If the two renames had shared a key, the table could
    // not hold both as separate events.
    EXPECT_NE(out.find("- Already stored: " + std::to_string(all.size()) + " events"),
              std::string::npos)
        << out;
    EXPECT_EQ(db.query("SELECT count(*) FROM audit_events")[0][0], std::to_string(all.size()));
  }
}

// The formats are read into separate databases, and whole rows are compared, the event keys among
// them, rather than a choice of columns.
TEST_F(EventData, BothFormatsGiveTheSameKeysAndRows) {
  std::vector<Element> events;
  for (const Case& c : cases()) events.push_back(c.event);
  std::vector<std::vector<TestDatabase::Row>> stored_rows;
  for (const char* log : {"audit_last.xml", "audit_last.evtx"}) {
    TempDir dir;
    TestDatabase db;
    prepare(dir, db, log, events);
    read_once(dir.path());
    // `id` is left out as a number the table hands out, and `auditlog_svm` because it is the path
    // of a temporary directory that differs between the rounds. Sorting by the text of the row
    // makes the order of insertion irrelevant.
    stored_rows.push_back(
        db.query("SELECT (to_jsonb(a) - 'id' - 'auditlog_svm')::text AS r FROM audit_events a "
                 "ORDER BY r"));
  }
  // The size is checked first because two empty results would be equal as well.
  EXPECT_EQ(stored_rows[0].size(), cases().size());
  EXPECT_EQ(stored_rows[0], stored_rows[1]);
}

TEST_F(EventData, ATableWithoutTheColumnKeepsTheMappedEventsAlone) {
  // The plain table of 41 columns, and the shipped schema of the release before event_data
  // (its tables exactly, since this release only adds the column): unmapped IDs are warned
  // about and skipped, the mapped ones stored as before, without event_data.
  struct Layout {
    const char* name;
    std::string schema;
  };
  std::string previous = TestDatabase::layout_schema();
  // This must be the schema's statement letter for letter, since it is searched for as text.
  const std::string added = "ALTER TABLE audit_events ADD COLUMN IF NOT EXISTS event_data jsonb;";
  // Without a match, `erase` would get npos as its position and throw; a reworded schema fails
  // here with a clear cause instead.
  ASSERT_NE(previous.find(added), std::string::npos);
  previous.erase(previous.find(added), added.size());
  const Layout layouts[] = {{"plain table", PLAIN_SCHEMA}, {"previous release", previous}};
  std::vector<Element> events;
  for (const Case& c : cases()) events.push_back(c.event);
  for (const Layout& layout : layouts) {
    for (const char* log : {"audit_last.xml", "audit_last.evtx"}) {
      SCOPED_TRACE(std::string(layout.name) + ", " + log);
      TempDir dir;
      TestDatabase db(layout.schema);
      prepare(dir, db, log, events);
      std::string out = read_once(dir.path());
      // 9999 stands twice, as it does among the cases, though the search finds the same line both
      // times. The count of 5 after the loop makes sure that both renames were warned about.
      for (const char* id : {"9999", "9999", "9998", "4670", "5142"}) {
        EXPECT_NE(out.find(std::string("WARNING - No processor found for event_id: ") + id +
                           ". Skipping."),
                  std::string::npos)
            << id << "\n"
            << out;
      }
      EXPECT_EQ(count_occurrences(out, "No processor found"), 5) << out;
      // The mapped events have seconds 5, 6 and 7, which gives the order 4663, 4907, 4624.
      auto rows = db.query("SELECT event_id FROM audit_events ORDER BY time_created");
      EXPECT_EQ(rows, (std::vector<TestDatabase::Row>{{"4663"}, {"4907"}, {"4624"}}));
      // The service must work with the table as it finds it; a count of 1 would mean that reading
      // had added the column.
      EXPECT_EQ(
          db.query("SELECT count(*) FROM pg_attribute WHERE attrelid = 'audit_events'::regclass"
                   " AND attname = 'event_data'")[0][0],
          "0");
    }
  }
}

TEST_F(EventData, RunningTheSchemaAgainAddsTheColumnToATableOfThePreviousRelease) {
  std::string previous = TestDatabase::layout_schema();
  const std::string added = "ALTER TABLE audit_events ADD COLUMN IF NOT EXISTS event_data jsonb;";
  ASSERT_NE(previous.find(added), std::string::npos);
  previous.erase(previous.find(added), added.size());
  const std::vector<Case> all = cases();
  // `before` gets the seven events other than 4663, of which 4907 and 4624 are mapped. `after`
  // gets 4663 and then the eight later copies, nine in all.
  std::vector<Element> before, after;
  for (const Case& c : all)
    (c.event.children[0].children[0].text == "4663" ? after : before).push_back(c.event);
  // Seconds 10 to 17: the same events again, later.
  for (std::size_t i = 0; i < all.size(); ++i) {
    // A copy, so `all` keeps its own times. The index is appended as a single digit, "1" and 7
    // giving second 17, so this works for up to ten cases. With new times the copies are new
    // events and not repeats.
    Element later = all[i].event;
    later.children[0].children[2].attributes[0].value =
        "2026-03-01T10:00:1" + std::to_string(i) + "Z";
    after.push_back(later);
  }
  // With the questions' view, which an auditor may read.
  const std::string questions =
      read_file(fs::path(testing_support::source_dir()) / "sql/questions.sql");
  TempDir dir;
  // The view is created over the old table, so the second run of the schema has to cope with an
  // existing view and with the rights granted on it.
  TestDatabase db(previous + questions);
  TestRole auditor(db, "GRANT SELECT ON audit_events, audit_activity TO {role}");
  prepare(dir, db, "audit_last.xml", before);
  std::string out = read_once(dir.path());
  // Seven events are read and five of them are unmapped. Without the column those five are
  // skipped, which leaves 2 rows.
  ASSERT_EQ(db.query("SELECT count(*) FROM audit_events")[0][0], "2") << out;  // 4907, 4624

  db.query(TestDatabase::layout_schema() + questions);  // the upgrade
  db.query(TestDatabase::layout_schema() + questions);  // and again: nothing changes
  EXPECT_EQ(db.query("SELECT format_type(atttypid, atttypmod) FROM pg_attribute"
                     " WHERE attrelid = 'audit_events'::regclass AND attname = 'event_data'"),
            (std::vector<TestDatabase::Row>{{"jsonb"}}));
  // The view shows the new column, and the auditor may still read it.
  EXPECT_EQ(db.query("SELECT count(*) FROM pg_attribute WHERE attrelid = 'audit_activity'::regclass"
                     " AND attname = 'event_data'")[0][0],
            "1");
  EXPECT_EQ(db.query("SELECT has_table_privilege('" + auditor.name() +
                     "', 'audit_activity', 'SELECT')")[0][0],
            "t");
  // The upgrade adds the column but fills in nothing for the two rows already there.
  EXPECT_EQ(db.query("SELECT count(*) FROM audit_events WHERE event_data IS NULL")[0][0], "2");

  // The file is written again with the old events first, as a log that has grown, and the service
  // goes on from its stored position. The five skipped events lie before that position and stay
  // out; read from the start, they would now be stored and raise the count of nine new rows
  // expected below.
  std::vector<Element> grown = before;
  grown.insert(grown.end(), after.begin(), after.end());
  write_xml(dir / "svm1" / "audit_last.xml", grown);
  out = read_once(dir.path());
  EXPECT_EQ(count_occurrences(out, " - ERROR - "), 0) << out;
  // The rows stored before keep NULL; every later event is stored, with its items.
  EXPECT_EQ(db.query("SELECT count(*) FILTER (WHERE event_data IS NULL),"
                     " count(*) FILTER (WHERE event_data IS NOT NULL) FROM audit_events"),
            (std::vector<TestDatabase::Row>{{"2", std::to_string(after.size())}}))
      << out;
  // Nothing was stored twice, and the keys of the rows stored before did not change.
  EXPECT_EQ(db.query("SELECT count(*) FROM (SELECT DISTINCT auditlog_svm, time_created, event_key"
                     " FROM audit_events) k")[0][0],
            std::to_string(2 + after.size()));
}
