/*
 * Runs the audit-log XML reader on small documents put together from string helpers, and checks
 * the rows, log lines, counts and checkpoints that come back. The fixture writes each document to
 * a file in a temporary directory, reads it against a fixed watermark, and captures the log in a
 * sink that is emptied before each read. For the trickier documents the expected result is also
 * worked out by a separate walk over the whole tree, so that the streaming reader and the literal
 * expectations have to agree with it. The last test goes through the lower-level read of a log
 * that may still be growing, where rows arrive in batches, each with a checkpoint.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "auditlog/log_file.h"
#include "auditlog/reader_testing.h"
#include "auditlog/whole_tree_walk.h"
#include "common/interrupt.h"
#include "common/interrupt_testing.h"
#include "common/log.h"
#include "support/support.h"

using namespace testing_support;
using auditlog::EventProcessor;
using auditlog::NAMESPACE;

namespace {

constexpr const char* URI = "http://www.netapp.com/schemas/ONTAP/2007/AuditLog";
// One microsecond after WATERMARK, the smallest step that the comparison sees, so an event with
// this time is just new enough to be stored. OLD is a full hour before the watermark.
constexpr const char* NEW = "2026-01-01T12:00:00.000001Z";
constexpr const char* OLD = "2026-01-01T11:00:00Z";

// Dereferences the parse result without a check, so the text has to be a readable time. With an
// offset or Z in the text, the result does not depend on the TZ of the machine.
events::Timestamp at(const char* text) {
  auditlog::LocalZone zone;
  return *auditlog::parse_event_time(text, zone);
}

const events::Timestamp WATERMARK = at("2026-01-01T12:00:00Z");

// The arguments go in unescaped, so a test can pass markup as an id, such as a comment or a child
// element. `more` lands after all the standard header elements, which matters because lookups take
// the first match in document order.
std::string system(const std::string& id, const std::string& time, const std::string& more = "") {
  return "<System><Provider Name='NetApp-Security-Auditing'/><EventID>" + id +
         "</EventID><EventName>Get Object Attributes</EventName><Version>1</Version>"
         "<Source>CIFS</Source><Level>0</Level><Opcode>0</Opcode>"
         "<Keywords>0x8020000000000000</Keywords><Result>Audit Success</Result>"
         "<TimeCreated SystemTime='" +
         time +
         "'/><Correlation/><Channel>Security</Channel><Computer>cluster/svm1</Computer>"
         "<ComputerUUID>cluster/uuid</ComputerUUID><Security/>" +
         more + "</System>";
}

// `more` follows the standard items, so an item in it that repeats a name comes second. ObjectType
// is the only value a caller can change, because the value Stream makes the reader drop the event.
std::string event_data(const std::string& object_type = "File", const std::string& more = "") {
  return "<EventData><Data Name='SubjectIP' IPVersion='4'>10.0.0.7</Data>"
         "<Data Name='SubjectUserSid'>S-1-5-21-1</Data>"
         "<Data Name='SubjectDomainName'>CORP</Data><Data Name='SubjectUserName'>alice</Data>"
         "<Data Name='ObjectServer'>Security</Data><Data Name='ObjectType'>" +
         object_type +
         "</Data><Data Name='HandleID'>00;1</Data>"
         "<Data Name='ObjectName'>(vol1);/a/b.txt</Data>"
         "<Data Name='InformationRequested'>File Size; </Data>" +
         more + "</EventData>";
}

// With no arguments this is an event that is stored: a type that is mapped, a time just after the
// watermark, and an ObjectType of File.
std::string event(const std::string& id = "4663", const std::string& time = NEW,
                  const std::string& data = event_data()) {
  return "<Event>" + system(id, time) + data + "</Event>";
}

std::string document(const std::string& body) {
  return std::string("<?xml version='1.0' encoding='UTF-8'?>\n<Events xmlns='") + URI + "'>" +
         body + "</Events>\n";
}

const events::Value* value(const events::EventRow& row, std::string_view column) {
  return events::find(row, column);
}

// Keeps apart the outcomes that a plain string would blur: a column that the row does not have, a
// column that is NULL, and an empty string, which comes back as "". A value of any other type than
// these makes std::get throw.
std::string text_of(const events::EventRow& row, std::string_view column) {
  const events::Value* v = value(row, column);
  if (v == nullptr) return "<no column>";
  if (std::holds_alternative<std::monostate>(*v)) return "<null>";
  if (const auto* t = std::get_if<events::Timestamp>(v)) return events::format_timestamp(*t);
  return std::get<std::string>(*v);
}

// Cuts each entry at its first line break, which removes the traceback that follows an unexpected
// error. An entry without a line break stays whole, since find then gives npos.
std::vector<std::string> without_traceback(std::vector<std::string> lines) {
  for (auto& l : lines) l = l.substr(0, l.find('\n'));
  return lines;
}

// scripts/fuzz starts its corpus from the documents these tests read.
void save_fuzz_seed(const std::string& doc) {
  if (const char* dir = std::getenv("SVMAC_FUZZ_SEEDS")) {
    // The name is a hash of the text, so a document that is read several times in a run ends up as
    // one seed, not many.
    write_file(
        std::filesystem::path(dir) / fmt::format("{:016x}.xml", std::hash<std::string>{}(doc)),
        doc);
  }
}

// Each test gets its own directory, processor and sink, so neither files nor log lines carry over
// from one test to another.
class ReaderTest : public ::testing::Test {
 protected:
  // Clears the sink just before the read, so lines() afterwards holds the output of this read
  // alone. Pass std::nullopt as the watermark to have events of any age stored.
  std::vector<events::EventRow> read(const std::string& doc,
                                     std::optional<events::Timestamp> watermark = WATERMARK) {
    write_file(path_, doc);
    save_fuzz_seed(doc);
    sink_.clear();
    return auditlog::process_xml_data(path_.string(), NAMESPACE, processor_, watermark);
  }
  std::vector<std::string> lines() const { return sink_.lines(); }

  // Reads `doc` and checks the rows and log lines against a walk over the whole tree, also
  // when the file is read in pieces of a few bytes, split inside names, texts and references.
  // The lines of the usual read are left in the sink.
  std::vector<events::EventRow> read_as_whole_tree(const std::string& doc,
                                                   std::optional<events::Timestamp> watermark) {
    // The expected rows and lines come from the document in memory, under the same path, because
    // the path is part of the error lines that are compared.
    auto want = whole_tree::walk(doc, path_.string(), NAMESPACE, processor_, watermark);
    write_file(path_, doc);
    sink_.clear();
    // The last argument is the piece size in bytes: at 7, even a tag such as <EventData> is split
    // over two or more pieces.
    auto in_pieces =
        auditlog::process_xml_data(path_.string(), NAMESPACE, processor_, watermark, 7);
    EXPECT_EQ(without_traceback(lines()), want.lines);
    EXPECT_EQ(whole_tree::describe(in_pieces), whole_tree::describe(want.rows));
    // read() clears the sink again, so what the caller finds in lines() comes from this second
    // read and not from the one in small pieces.
    auto rows = read(doc, watermark);
    EXPECT_EQ(without_traceback(lines()), want.lines);
    EXPECT_EQ(whole_tree::describe(rows), whole_tree::describe(want.rows));
    return rows;
  }

  // Has to stay above path_, which is initialised from it: members are initialised in the order of
  // their declaration.
  TempDir dir_;
  std::filesystem::path path_ = dir_ / "audit.xml";
  EventProcessor processor_;
  logging::ScopedSink sink_;
};

}  // namespace

// Several cases break more than one rule at once, and the single expected line shows which rule
// comes first. An old event with neither EventID nor EventData gives no line at all, so the age
// test comes before both of those; an event with an unreadable time and an unknown type gives only
// the warning about the time.
TEST_F(ReaderTest, SkipRulesApplyInOrder) {
  const std::string found1 = "INFO - - Found: 1 | New: 1 | Skip(time): 0";
  struct Case {
    const char* name;
    std::string event;
    std::vector<std::string> want;
  };
  // An empty list means a silent skip, as for old events and streams. ObjectType is compared
  // exactly, so "stream" and " Stream" are stored. A blank EventID is not trimmed: its two spaces
  // count as an unknown type, not as a missing one. The literals with \x7f are split because a hex
  // escape takes every hex digit that follows, and would swallow the 145.
  const Case cases[] = {
      {"no System, old or not",
       "<Event><EventData/></Event>",
       {"WARNING - Skipping event: Missing System element."}},
      {"no TimeCreated",
       "<Event><System><EventID>4663</EventID></System></Event>",
       {"WARNING - Skipping event: Missing TimeCreated element or SystemTime attribute."}},
      {"TimeCreated outside System",
       "<Event><System/><EventData><TimeCreated SystemTime='" + std::string(NEW) +
           "'/></EventData></Event>",
       {"WARNING - Skipping event: Missing TimeCreated element or SystemTime attribute."}},
      {"the first TimeCreated has no SystemTime",
       "<Event><System><TimeCreated/><TimeCreated SystemTime='" + std::string(NEW) +
           "'/></System></Event>",
       {"WARNING - Skipping event: Missing TimeCreated element or SystemTime attribute."}},
      {"SystemTime in another namespace",
       "<Event xmlns:x='urn:x'><System><TimeCreated x:SystemTime='" + std::string(NEW) +
           "'/></System></Event>",
       {"WARNING - Skipping event: Missing TimeCreated element or SystemTime attribute."}},
      {"unreadable time",
       event("4663", "2026-01-01 12:00"),
       {"WARNING - Skipping event: Could not parse timestamp '2026-01-01 12:00'."}},
      {"controls in the time and the type are escaped",
       event("5\x7f"
             "145\t",
             "2026-01-01T11:\x7f"
             "00:00Z"),
       {"WARNING - Skipping event: Could not parse timestamp '2026-01-01T11:\\x7f00:00Z'."}},
      {"controls in an unknown type are escaped",
       event("5\x7f"
             "145\t",
             NEW),
       {"WARNING - No processor found for event_id: 5\\x7f145\\t. Skipping."}},
      {"empty time",
       event("4663", ""),
       {"WARNING - Skipping event: Could not parse timestamp ''."}},
      {"old, without EventID or EventData",
       "<Event><System><TimeCreated SystemTime='" + std::string(OLD) + "'/></System></Event>",
       {}},
      {"empty EventID", event("", NEW), {"WARNING - Skipping event: Missing EventID."}},
      {"EventID with only a comment",
       event("<!--4663-->", NEW),
       {"WARNING - Skipping event: Missing EventID."}},
      {"EventID text after a child",
       event("<x/>4663", NEW),
       {"WARNING - Skipping event: Missing EventID."}},
      {"blank EventID",
       event("  ", NEW),
       {"WARNING - No processor found for event_id:   . Skipping."}},
      {"type not stored",
       event("5145", NEW),
       {"WARNING - No processor found for event_id: 5145. Skipping."}},
      {"no EventData",
       "<Event>" + system("4663", NEW) + "</Event>",
       {"WARNING - Skipping event ID 4663: Missing EventData."}},
      {"Stream", event("4663", NEW, event_data("Stream")), {}},
      {"Stream on a logon event", event("4624", NEW, event_data("Stream")), {}},
      {"stream in lower case", event("4663", NEW, event_data("stream")), {found1}},
      {"Stream with blanks", event("4663", NEW, event_data(" Stream")), {found1}},
      {"empty ObjectType", event("4663", NEW, event_data("")), {found1}},
      {"EventData inside System counts",
       "<Event>" + system("4663", NEW, event_data()) + "</Event>",
       {found1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = read_as_whole_tree(document(c.event), WATERMARK);
    EXPECT_EQ(lines(), c.want);
    // Only the "Found" line goes with a stored row; a warning or an empty list means none. The
    // test for an empty list has to come first, as want[0] does not exist then.
    EXPECT_EQ(rows.size(), c.want.empty() || c.want[0] != found1 ? 0u : 1u);
  }
}

// Each event is counted under one outcome, and the total includes events that the walk never got
// to.
TEST_F(ReaderTest, CountsWhatBecameOfEachEvent) {
  struct Counts {
    std::uint64_t events, older, unmapped, stream, bad_time, incomplete;
    bool failed;
  };
  // Compares as text so that a failure prints each count under its name.
  auto describe = [](const Counts& c) {
    return fmt::format("events {} older {} unmapped {} stream {} bad_time {} incomplete {} {}",
                       c.events, c.older, c.unmapped, c.stream, c.bad_time, c.incomplete,
                       c.failed ? "failed" : "read");
  };
  auto counts_of = [](const events::Tally& t) {
    return Counts{t.events,           t.skipped_older,      t.skipped_unmapped, t.skipped_stream,
                  t.skipped_bad_time, t.skipped_incomplete, t.failed_files == 1};
  };
  // Eight events: 4663 and 4624 are stored, then come one old, one of an unmapped type, one stream
  // and one with the unreadable time "noon". The last two lack System and EventData, and both
  // count as incomplete, which gives 2 there.
  const std::string mixed = event("4663") + event("4624") + event("4663", OLD) + event("5145") +
                            event("4663", NEW, event_data("Stream")) + event("4663", "noon") +
                            "<Event><EventData/></Event>" + "<Event>" + system("4663", NEW) +
                            "</Event>";
  struct Case {
    const char* name;
    std::optional<std::string> doc;  // nullopt: no file at all
    const char* tz;
    Counts want;
    std::size_t rows;
  };
  // The cut at 200 characters falls inside the first event, so the file fails to parse and every
  // count stays 0. In the last case the total is 4 although the walk ends at the third event: the
  // fourth is counted as found but not stored, which leaves one row and one unmapped event.
  const Case cases[] = {
      {"one of each", document(mixed), "UTC", {8, 1, 1, 1, 1, 2, false}, 2},
      {"no events", document(""), "UTC", {0, 0, 0, 0, 0, 0, false}, 0},
      {"not well-formed", document(mixed).substr(0, 200), "UTC", {0, 0, 0, 0, 0, 0, true}, 0},
      {"missing", std::nullopt, "UTC", {0, 0, 0, 0, 0, 0, true}, 0},
      // The third event's time cannot be placed: the walk ends there, counting what came before.
      {"an error in the walk",
       document(event("4663") + event("5145") + event("4624", "2026-01-01T13:00:00") +
                event("4663")),
       "Nowhere/Atlantis",
       {4, 0, 1, 0, 0, 0, true},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Matters only for a time without an offset, which is read in the local zone. The zone name in
    // the last case does not exist, so such a time cannot be placed.
    ScopedEnv tz("TZ", c.tz);
    // Removes the file of the previous case, or the case without a document would read that one.
    std::filesystem::remove(path_);
    if (c.doc) write_file(path_, *c.doc);
    events::Tally got;  // every field is set by the call
    got.events = got.rows = got.skipped_older = got.skipped_unmapped = got.skipped_stream =
        got.skipped_bad_time = got.skipped_incomplete = got.failed_files = 99;
    auto rows = auditlog::process_xml_data(path_.string(), NAMESPACE, processor_, WATERMARK, &got);
    EXPECT_EQ(describe(counts_of(got)), describe(c.want));
    EXPECT_EQ(rows.size(), c.rows);
    EXPECT_EQ(got.rows, c.rows);
  }
}

// Columns from the event's data come first, in the extractor's order, and the 14 header columns
// follow. The time shows both conversions: 14:00 at +02:00 becomes 12:00 UTC, and .1234569 is cut
// to .123456, not rounded up to .123457.
TEST_F(ReaderTest, BuildsTheRowFromExtractorAndHeader) {
  auto rows = read(document(event("4663", "2026-01-01T14:00:00.1234569+02:00",
                                  event_data("File", "<Data Name='ObjectType'>Stream</Data>")) +
                            event("4719", NEW)));
  ASSERT_EQ(rows.size(), 2u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"subject_ip", "10.0.0.7"},
      {"subject_user_sid", "S-1-5-21-1"},
      {"subject_domain_name", "CORP"},
      {"subject_user_name", "alice"},
      {"object_server", "Security"},
      {"object_type", "File"},  // the first ObjectType decides, the later Stream does not
      {"handle_id", "00;1"},
      {"object_name", "(vol1);/a/b.txt"},
      {"information_requested", "File Size; "},
      {"event_id", "4663"},
      {"event_name", "Get Object Attributes"},
      {"version", "1"},
      {"source", "CIFS"},
      {"level", "0"},
      {"opcode", "0"},
      {"keywords", "0x8020000000000000"},
      {"result", "Audit Success"},
      {"time_created", "2026-01-01 12:00:00.123456+00"},
      {"correlation", ""},  // present without text
      {"channel", "Security"},
      {"computer", "cluster/svm1"},
      {"computer_uuid", "cluster/uuid"},
      {"security", ""},
  };
  // Checked before the loop, which indexes the row by the position in `want`.
  ASSERT_EQ(rows[0].size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    // By position here, while the next check looks the column up by name; together they fix both
    // the order and the values.
    EXPECT_EQ(rows[0][i].column, want[i].first);
    EXPECT_EQ(text_of(rows[0], want[i].first), want[i].second);
  }
  // Another type has another set of data columns, 5 here, before the same 14 header columns.
  // subject_port has no item in the data, yet the column is there and holds NULL.
  EXPECT_EQ(rows[1].size(), 5u + 14u);
  EXPECT_EQ(text_of(rows[1], "subject_port"), "<null>");
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO - - Found: 2 | New: 2 | Skip(time): 0"});
}

// NULL says that the element is not there, and an empty string that it is there without text. Rows
// must keep that difference.
TEST_F(ReaderTest, HeaderTextIsNullOnlyWhenTheElementIsMissing) {
  auto header = [](const std::string& level_element) {
    return "<Event><System><EventID>4634</EventID>" + level_element + "<TimeCreated SystemTime='" +
           NEW + "'/></System><EventData/></Event>";
  };
  // In order: no Level, an empty one, a blank that is kept as it is, an empty CDATA section, a
  // Level whose only text is inside a child, which does not count as its own, and a Level in
  // another namespace, which is the same as none.
  auto rows =
      read(document(header("") + header("<Level/>") + header("<Level> </Level>") +
                    header("<Level><![CDATA[]]></Level>") + header("<Level><x>1</x></Level>") +
                    header("<Level xmlns='urn:other'>4</Level>")));
  ASSERT_EQ(rows.size(), 6u);
  const char* want[] = {"<null>", "", " ", "", "", "<null>"};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(text_of(rows[i], "level"), want[i]);
    // The header never has an EventName, so this column is NULL in every row, whatever the Level
    // is.
    EXPECT_EQ(text_of(rows[i], "event_name"), "<null>");
  }
}

TEST_F(ReaderTest, WatermarkComparisonIsStrictToTheMicrosecond) {
  // The first event is a microsecond too early. The next three all come out at exactly
  // 12:00:00.000000 UTC, one by its offset and one by cutting .0000009, and equal is not newer.
  // The two after them come out at .000001 and are stored. The old 5145 is counted by its age
  // without a warning about its type, which makes five skipped.
  auto rows = read(document(event("4663", "2026-01-01T11:59:59.999999Z") +
                            event("4663", "2026-01-01T12:00:00.000000Z") +
                            event("4663", "2026-01-01T13:00:00+01:00") +
                            event("4663", "2026-01-01T12:00:00.0000009Z") +  // cut to .000000
                            event("4663", "2026-01-01T12:00:00.000001Z") +
                            event("4624", "2026-01-01T12:00:00.000001999Z") + event("5145", OLD)));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(text_of(rows[0], "time_created"), "2026-01-01 12:00:00.000001+00");
  EXPECT_EQ(text_of(rows[1], "event_id"), "4624");
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO - - Found: 7 | New: 2 | Skip(time): 5"});

  // Without a watermark the same old time is stored and nothing is counted as skipped.
  rows = read(document(event("4663", OLD) + event("4663", NEW)), std::nullopt);
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO - - Found: 2 | New: 2 | Skip(time): 0"});
}

// The summary line is written only when there is at least one new row, so reading a log again with
// nothing new in it stays quiet. The old event leaves no trace, while the other two each give
// their warning, in document order.
TEST_F(ReaderTest, NoInfoLineWithoutNewRows) {
  auto rows = read(document(event("4663", OLD) + event("5145", NEW) + "<Event/>"));
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"WARNING - No processor found for event_id: 5145. Skipping.",
                                      "WARNING - Skipping event: Missing System element."}));
  rows = read(document(""));
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(lines().empty());
}

// Names are matched by namespace URI and local name, so the prefix is free and an element of the
// right name in another namespace counts as missing. An event in no namespace or a wrong one is
// not even seen, so it gives no warning either.
TEST_F(ReaderTest, OnlyElementsInTheAuditNamespaceAreFound) {
  const std::string ev = event();
  struct Case {
    const char* name;
    std::string doc;
    std::vector<std::string> want;
  };
  const std::string stored = "INFO - - Found: 1 | New: 1 | Skip(time): 0";
  // The root's own namespace does not matter: a Log in no namespace can hold events that declare
  // theirs. SystemTime carries no prefix even in the prefixed document, since an attribute without
  // a prefix is in no namespace.
  const Case cases[] = {
      {"no namespace", "<Events>" + ev + "</Events>", {}},
      {"another namespace", "<Events xmlns='urn:other'>" + ev + "</Events>", {}},
      {"namespace reset below the root",
       std::string("<Events xmlns='") + URI + "'><Batch xmlns=''>" + ev + "</Batch></Events>",
       {}},
      {"prefixed",
       std::string("<a:Events xmlns:a='") + URI + "'><a:Event><a:System>" +
           "<a:EventID>4663</a:EventID><a:TimeCreated SystemTime='" + NEW +
           "'/></a:System><a:EventData/></a:Event></a:Events>",
       {stored}},
      {"root in no namespace, events in it",
       std::string("<Log><Event xmlns='") + URI + "'>" + system("4663", NEW) + event_data() +
           "</Event></Log>",
       {stored}},
      {"System elsewhere",
       document("<Event><System xmlns='urn:other'/></Event>"),
       {"WARNING - Skipping event: Missing System element."}},
      {"EventID elsewhere",
       document("<Event><System><EventID xmlns=''>4663</EventID><TimeCreated SystemTime='" +
                std::string(NEW) + "'/></System><EventData/></Event>"),
       {"WARNING - Skipping event: Missing EventID."}},
      {"EventData elsewhere",
       document("<Event>" + system("4663", NEW) + "<EventData xmlns='urn:x'/></Event>"),
       {"WARNING - Skipping event ID 4663: Missing EventData."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = read_as_whole_tree(c.doc, WATERMARK);
    EXPECT_EQ(lines(), c.want);
  }
}

// Each Event below the root is judged by itself, but its System, EventID, TimeCreated and
// EventData are the first ones found anywhere beneath it, in document order. An outer event can
// therefore take values from one nested in it. Rows come in the order in which the events start,
// outer before nested.
TEST_F(ReaderTest, NestedAndDeepEventsAreEventsOfTheirOwn) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<events::Timestamp> watermark;
    std::vector<std::string> event_ids;  // of the rows, in order
  };
  const std::string ed = event_data();
  // In the case where the nested System has no time, the nested event is skipped, while the outer
  // one finds its own TimeCreated but the nested EventID first. Its single row is therefore 4624
  // and not 4663. In the case of three levels, the outermost is old, and the middle one reads the
  // inner System, which stands before its own, so 4660 comes twice.
  const Case cases[] = {
      {"deep below the root",
       "<Batch><Group>" + event("4656") + "</Group>" + event("4660") + "</Batch>",
       WATERMARK,
       {"4656", "4660"}},
      {"nested in EventData: outer first",
       "<Event>" + system("4656", NEW) + "<EventData>" + event("4663") + "</EventData></Event>",
       WATERMARK,
       {"4656", "4663"}},
      {"outer without a System of its own takes the nested one's",
       "<Event>" + event("4624") + "</Event>",
       WATERMARK,
       {"4624", "4624"}},
      {"old outer, new nested",
       "<Event>" + system("4656", OLD) + ed + event("4663") + "</Event>",
       WATERMARK,
       {"4663"}},
      {"new outer, old nested",
       "<Event>" + system("4656", NEW) + "<EventData>" + event("4663", OLD) + "</EventData>" +
           "</Event>",
       WATERMARK,
       {"4656"}},
      {"nested inside System before TimeCreated",
       "<Event><System><EventID>4656</EventID>" + event("4660", OLD) + "<TimeCreated SystemTime='" +
           NEW + "'/></System>" + ed + "</Event>",
       WATERMARK,
       {}},  // the nested event's TimeCreated is the outer's first one too
      {"nested System without time, outer time after it",
       "<Event><System><Event><System><EventID>4624</EventID></System></Event>"
       "<TimeCreated SystemTime='" +
           std::string(NEW) + "'/><EventID>4663</EventID></System>" + ed + "</Event>",
       WATERMARK,
       {"4624"}},
      {"three levels, decided in different orders",
       "<Event>" + system("4656", OLD) + "<X><Event><Y>" + event("4660") + "</Y>" +
           system("4663", NEW) + ed + "</Event></X>" + ed + "</Event>" + event("4907"),
       WATERMARK,
       {"4660", "4660", "4907"}},  // the middle one's first System is the inner's
      {"a root named Event is no event", "", WATERMARK, {}},
      {"every event without watermark",
       "<Event>" + system("4656", OLD) + ed + event("4663", OLD) + "</Event>",
       std::nullopt,
       {"4656", "4663"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty body stands for the one document whose root is itself an Event. Only elements below
    // the root are searched, so it gives no rows.
    std::string doc = c.body.empty() ? std::string("<Event xmlns='") + URI + "'>" +
                                           system("4663", NEW) + ed + "</Event>"
                                     : document(c.body);
    auto rows = read_as_whole_tree(doc, c.watermark);
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(text_of(r, "event_id"));
    EXPECT_EQ(ids, c.event_ids);
  }
}

TEST_F(ReaderTest, TrickyXmlAcrossChunksMatchesTheWholeTree) {
  // Variants in odd but legal XML, repeated far beyond one read chunk.
  const std::string variants[] = {
      event("4663", NEW, event_data("Fi<![CDATA[le]]>&amp;&#x41;<!--c-->&ent;")),
      "<Event>\n  " + system("46&#x36;3", "2026-01-01T13:00:00,5+01:00") + "\n  " +
          event_data("<?pi x?>Stream") + "\n</Event>",
      event("4656", "2026-01-01T12:00:00.9999999Z", event_data("M\xC3\xBCller")),
      "<Event>" + system("4624", OLD) + event_data() + event("4625") + "</Event>",
      "<ev:Event xmlns:ev='" + std::string(URI) + "'>" + system("4660", NEW) + event_data() +
          "</ev:Event>",
      "<Event><System><EventID>4634</EventID><TimeCreated SystemTime='bad'/></System></Event>",
      "<Event><System>" + event("4907") + "</System></Event>",
  };
  std::string body;
  // Goes on until the body passes 768 KiB.
  for (int i = 0; body.size() < 3 * 256 * 1024; ++i) {
    body += variants[i % std::size(variants)];
    // A line break after every third piece, against seven variants, means that each variant comes
    // both with and without one behind it.
    body += (i % 3 == 0) ? "\n" : "";
  }
  // The DOCTYPE has to stand between the XML declaration and the root. The first line of
  // document() is therefore cut off and a declaration of its own put in front, as a second one
  // further down would not be well-formed.
  std::string doc = "<?xml version='1.0'?>\n<!DOCTYPE Events [<!ENTITY ent 'e&#x78;'>]>\n" +
                    document(body).substr(document("").find('\n') + 1);
  auto rows = read_as_whole_tree(doc, WATERMARK);
  // Without this, a reader and a tree walk that both found nothing would agree and pass.
  EXPECT_GT(rows.size(), 500u);
  EXPECT_EQ(text_of(rows.front(), "object_type"), "File&Aex");
}

// The rows of a file count only once it has parsed to its end: the cut-off document holds complete
// events and lacks only the root's closing tag, and still gives no rows.
TEST_F(ReaderTest, MalformedFileGivesNoRowsAndOneError) {
  struct Case {
    const char* name;
    std::string doc;
    std::string error;
  };
  // Each error is the start of the expected message. The column is left open where it depends on
  // the length of the generated events. &nbsp; is undefined because XML itself predefines only
  // amp, lt, gt, apos and quot.
  const Case cases[] = {
      {"cut off",
       document(event() + event("5145"))
           .substr(0, document(event() + event("5145")).rfind("</Events>")),
       "no element found: line 2, column "},
      {"undefined entity", document(event() + "<Event>&nbsp;</Event>"),
       "undefined entity: line 2, column "},
      {"not XML", "garbage", "syntax error: line 1, column 0"},
      {"empty", "", "no element found: line 1, column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int attempt = 0; attempt < 2; ++attempt) {  // a later call reads it again
      auto rows = read(c.doc);
      EXPECT_TRUE(rows.empty());
      auto got = lines();
      ASSERT_EQ(got.size(), 1u);
      // rfind with position 0 can only match at the start, so this is a test for a prefix.
      EXPECT_EQ(
          got[0].rfind("ERROR - Error parsing XML file " + path_.string() + ": " + c.error, 0), 0u)
          << got[0];
    }
  }
}

TEST_F(ReaderTest, FileThatVanishesBeforeItIsOpened) {
  // A second thread moves the file away and back until a read has found it present at the
  // path test and gone at the open: every read must end in one of the three outcomes.
  write_file(path_, document(event()));
  std::string away = path_.string() + ".away";
  std::atomic<bool> stop{false};
  // Each rename is atomic, so at any moment the path either names the complete file or nothing. A
  // read can never meet half a document.
  std::thread mover([&] {
    while (!stop) {
      std::filesystem::rename(path_, away);
      std::filesystem::rename(away, path_);
    }
  });
  const std::string stored = "INFO - - Found: 1 | New: 1 | Skip(time): 0";
  // A warning when the file is already gone at the path test, against an error when it goes
  // between that test and the open.
  const std::string missing =
      "WARNING - XML file not found: " + path_.string() + ". Skipping processing.";
  const std::string vanished = "ERROR - XML file not found during parsing: " + path_.string();
  std::map<std::string, int> seen;
  // The race depends on timing, so the loop has a limit: a run that never hits it fails at the
  // last check after 20 seconds and does not hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen[vanished] == 0 && std::chrono::steady_clock::now() < deadline) {
    sink_.clear();
    auto rows = auditlog::process_xml_data(path_.string(), NAMESPACE, processor_, WATERMARK);
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0] == stored || got[0] == missing || got[0] == vanished) << got[0];
    // Only the read that logs the "Found" line may return a row; both ways of missing the file
    // return none.
    EXPECT_EQ(rows.size(), got[0] == stored ? 1u : 0u);
    ++seen[got[0]];
  }
  stop = true;
  mover.join();
  EXPECT_GT(seen[vanished], 0);
}

// Two different failures: a path that is not there is an ordinary warning, while a directory
// passes the test for existence and fails only when it is read. That is logged as an unexpected
// error, with the system's message and a traceback.
TEST_F(ReaderTest, MissingOrUnreadableFile) {
  std::string missing = (dir_ / "gone.xml").string();
  EXPECT_TRUE(auditlog::process_xml_data(missing, NAMESPACE, processor_, WATERMARK).empty());
  EXPECT_EQ(lines(), std::vector<std::string>{"WARNING - XML file not found: " + missing +
                                              ". Skipping processing."});
  sink_.clear();
  std::string directory = dir_.path().string();
  EXPECT_TRUE(auditlog::process_xml_data(directory, NAMESPACE, processor_, WATERMARK).empty());
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("ERROR - Unexpected error processing XML " + directory + ": ", 0), 0u);
  EXPECT_NE(got[0].find("Is a directory"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("\nTraceback"), std::string::npos) << got[0];
}

// Unlike a document that is not well-formed, an error while the events are judged keeps the rows
// stored before it. Nothing after the failing event is stored, even if it is fine by itself.
TEST_F(ReaderTest, ErrorDuringTheWalkKeepsWhatCameBefore) {
  // Without a time zone to read it in, a time without offset cannot be placed.
  ScopedEnv tz("TZ", "Nowhere/Atlantis");
  const std::string local_time = "2026-01-01T13:00:00";
  // 4663 is stored, 5145 gives its warning and the old 4656 is passed over in silence. The local
  // time of 4624 then ends the walk, so 4660 is never stored. The times with a Z are not affected
  // by the unknown zone.
  auto rows = read(document(event("4663") + event("5145") + event("4656", OLD) +
                            event("4624", local_time) + event("4660")));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text_of(rows[0], "event_id"), "4663");
  auto got = lines();
  // The error takes the place of the summary: there is no "Found" line although a row was stored.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "WARNING - No processor found for event_id: 5145. Skipping.");
  EXPECT_EQ(got[1].rfind("ERROR - Unexpected error processing XML " + path_.string() + ": ", 0), 0u)
      << got[1];
  EXPECT_NE(got[1].find("Atlantis"), std::string::npos) << got[1];
  EXPECT_NE(got[1].find("\nTraceback"), std::string::npos) << got[1];

  // Nested events are decided in another order than they are walked; the walk still ends
  // at the first event in document order that fails.
  struct Case {
    const char* name;
    std::string body;
    std::size_t rows;
  };
  // In the second case the first System below the outer event is the nested one, so the outer
  // event fails on the nested time. It comes first in document order, hence no rows, although its
  // own System further down is fine. In the last case the nested 5145 gives no row and no warning,
  // as the walk has ended before it.
  const Case cases[] = {
      {"outer stored, nested fails",
       "<Event>" + system("4656", NEW) + "<EventData>" + event("4663", local_time) +
           "</EventData></Event>",
       1},
      {"outer fails through the nested System",
       "<Event><EventData>" + event("4663", local_time) + "</EventData>" + system("4656", NEW) +
           "</Event>",
       0},
      {"outer fails, nested and later ones are not stored",
       "<Event>" + system("4656", local_time) + "<EventData>" + event("4663") + event("5145") +
           "</EventData></Event>" + event("4624"),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_as_whole_tree(document(c.body), WATERMARK).size(), c.rows);
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines().back().rfind("ERROR - Unexpected error", 0), 0u);
  }
}

// An interrupt must reach the caller as an exception. The empty log shows that it was not caught
// on the way and reported as an unexpected error.
TEST_F(ReaderTest, InterruptPassesThrough) {
  write_file(path_, document(event()));
  interrupt::set_requested_for_tests(true);
  EXPECT_THROW(auditlog::process_xml_data(path_.string(), NAMESPACE, processor_, WATERMARK),
               interrupt::Interrupted);
  // The request flag is shared by the whole process, so it has to be reset or later reads would be
  // interrupted as well. EXPECT_THROW does not leave the test when it fails, so this line is still
  // reached.
  interrupt::set_requested_for_tests(false);
  EXPECT_TRUE(lines().empty());
}

// Here a damaged record costs only itself: the events after it are still read, unless the file may
// still be growing and the damage could be a record that is only half written.
TEST_F(ReaderTest, ReadLogSkipsADamagedRecordAlone) {
  const std::string head =
      std::string("<?xml version='1.0' encoding='UTF-8'?>\n<Events xmlns='") + URI + "'>\n";
  const std::string e1 = event("4656") + "\n";
  // Stops inside an open Data element and closes nothing, like a record whose writing broke off.
  // The cases add different text behind it.
  const std::string torn = "<Event>" + system("4660", NEW) + "<EventData><Data Name='HandleID'>";
  const std::string rest = event("4663") + "\n" + event("4907") + "\n";
  // One level more than the reader accepts: of the nine events, eight give rows and one is
  // skipped.
  std::string nested;  // nine events, each inside the one before
  for (int i = 0; i < 9; ++i) nested += "<Event>" + system("4624", NEW);
  for (int i = 0; i < 9; ++i) nested += event_data() + "</Event>";
  std::string wide = "<Event>" + system("4660", NEW) + "<EventData>";
  // These alone make up the limit, and System and its children come on top, so the event is over
  // it.
  for (std::size_t i = 0; i < auditlog::EVENT_ELEMENT_LIMIT; ++i) wide += "<X/>";
  wide += "</EventData></Event>";
  struct Case {
    const char* name;
    std::string body;  // after the head
    // Whether more may still be written. The same text without a closing tag stops the read after
    // e1 with no error when this is true, since the rest may yet be completed. When it is false,
    // the torn record is counted as damaged and the two events after it are read.
    bool may_grow;
    std::vector<std::string> event_ids;  // of the rows, in order
    std::size_t errors;
    std::size_t warnings;
    bool stops_after_e1;      // the next read starts after e1
    std::size_t bounded = 0;  // events skipped for the nesting and size bounds
  };
  // Damage is logged as an error and an event beyond the bounds as a warning, so each case expects
  // one kind or the other or neither. The byte 0xff can never occur in UTF-8, which makes that
  // record unreadable wherever the pieces are split.
  const Case cases[] = {
      {"torn at an element's end",
       e1 + torn + "e2</Data>\n" + rest + "</Events>\n",
       true,
       {"4656", "4663", "4907"},
       1,
       0,
       false},
      {"torn inside a value",
       e1 + torn + "e" + rest + "</Events>\n",
       false,
       {"4656", "4663", "4907"},
       1,
       0,
       false},
      {"no closing tag, growing", e1 + torn + "e2</Data>\n" + rest, true, {"4656"}, 0, 0, true},
      {"no closing tag, finished",
       e1 + torn + "e2</Data>\n" + rest,
       false,
       {"4656", "4663", "4907"},
       1,
       0,
       false},
      {"a bad byte",
       e1 + torn + "e\xff</Data></EventData></Event>\n" + rest + "</Events>\n",
       true,
       {"4656", "4663", "4907"},
       1,
       0,
       false},
      {"bytes after the root's end, growing",
       e1 + "</Events>\n" + event("4663").substr(20),
       true,
       {"4656"},
       0,
       0,
       true},
      {"nested events",
       nested + "\n" + rest + "</Events>\n",
       false,
       {"4624", "4624", "4624", "4624", "4624", "4624", "4624", "4624", "4663", "4907"},
       0,
       1,
       false,
       1},
      {"nested events twice: one warning for the file",
       nested + "\n" + nested + "\n" + rest + "</Events>\n", false,
       [] {
         // Two nested groups with eight rows each; the ninth event of each group is skipped, which
         // gives the 2 in `bounded`.
         std::vector<std::string> ids(16, "4624");
         ids.insert(ids.end(), {"4663", "4907"});
         return ids;
       }(),
       0, 1, false, 2},
      {"an event of too many elements",
       wide + "\n" + rest + "</Events>\n",
       false,
       {"4663", "4907"},
       0,
       1,
       false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path_, head + c.body);
    sink_.clear();
    auditlog::LogFile file(path_.string());
    auditlog::ReadRequest request;
    request.may_grow = c.may_grow;
    request.chunk_size = 97;  // piece boundaries fall anywhere
    std::vector<std::string> ids;
    std::uint64_t last_offset = 0;
    auto report = auditlog::read_log(
        file, NAMESPACE, processor_, request,
        [&](std::vector<events::EventRow>& rows, const auditlog::Checkpoint& at) {
          // The callback may run several times for one file, so the ids are collected over all its
          // batches before they are compared.
          for (const auto& r : rows) ids.push_back(text_of(r, "event_id"));
          // Checkpoints may repeat but never go back: a reader that resumes from a later one must
          // not be given events that an earlier one had already covered.
          EXPECT_GE(at.offset, last_offset);
          last_offset = at.offset;
        });
    EXPECT_EQ(ids, c.event_ids);
    std::string log;
    // Joined into one text so that the errors and warnings can be counted wherever they stand, and
    // so that a failure prints the whole log.
    for (const auto& l : lines()) log += l + "\n";
    EXPECT_EQ(static_cast<std::size_t>(count_occurrences(log, "ERROR - ")), c.errors) << log;
    EXPECT_EQ(static_cast<std::size_t>(count_occurrences(log, "WARNING - ")), c.warnings) << log;
    EXPECT_EQ(report.tally.damaged, c.errors);
    // The one warning counts the events skipped for the bounds, which stay incomplete ones.
    EXPECT_EQ(report.tally.skipped_bounded, c.bounded);
    EXPECT_LE(report.tally.skipped_bounded, report.tally.skipped_incomplete);
    if (report.tally.skipped_bounded > 0) {
      // One line per file gives the total, so a log full of such events does not flood the output.
      EXPECT_NE(log.find(fmt::format("WARNING - Skipping {} events of {}: ",
                                     report.tally.skipped_bounded, path_.string())),
                std::string::npos)
          << log;
    }
    if (c.stops_after_e1) {
      // The next read starts at this offset, so it lies behind the last complete event and before
      // anything unfinished. The torn record is then read again from its start once the file has
      // grown.
      EXPECT_EQ(report.checkpoint, head.size() + e1.size() - 1);  // before e1's line break
    } else {
      // The read went past the damaged or skipped record, so it is not met again by the next read.
      EXPECT_GT(report.checkpoint, head.size() + e1.size());
    }
  }
}
