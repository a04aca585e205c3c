// The gen-auditlog tool, run as a program; its files are read back with expat, namespace-aware,
// the way the collector finds events, so the counts it reports can be trusted by other tests.
#include <date/date.h>
#include <expat.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/build_paths.h"
#include "support/support.h"

using namespace testing_support;

namespace {

// Every test starts the generator through gen() and judges it by its exit status, its output
// streams and the files it leaves behind. A generated log goes to expect_valid_log, where
// LogParser turns the XML into ParsedEvents and their times must rise strictly. Several tests pass
// those events on to expect_summary_matches, which counts them afresh and compares the totals with
// the tool's JSON summary. The remaining tests compare raw bytes, either between runs or before
// and after an append.
const std::string NS = "http://www.netapp.com/schemas/ONTAP/2007/AuditLog";
// stored() counts an event only if its ID is listed here, so this set has to agree with the IDs
// the tool itself counts as stored. The default mix must also produce each of them.
const std::set<std::string> STORED = {"4656", "4624", "4625", "4634", "4659",
                                      "4660", "4663", "4719", "4907"};

using Micros = std::chrono::sys_time<std::chrono::microseconds>;

// The arguments are taken by value so that the path of the program can be put in front of them.
process::Result gen(std::vector<std::string> args) {
  args.insert(args.begin(), testing_support::gen_auditlog_binary());
  return process::run(args, process::Output::capture);
}

// "2026-01-01T00:00:00.123456789Z" or "...+02:00": the instant, cut to microseconds.
std::optional<Micros> parse_system_time(const std::string& text) {
  int y, mo, d, h, mi, s, used = 0;
  // %n is not counted in the result, so six fields give 6. The check on `used` rejects short
  // fields that %2d would accept: "2026-1-01T00:00:00" fills all six but ends at 18, not 19.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) !=
          6 ||
      used != 19) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  long us = 0;
  if (pos < text.size() && text[pos] == '.') {
    // The first ++pos steps over the point. After six digits `scale` has reached 0, so further
    // digits are consumed but add nothing: ".123456789" gives 123456. The loop leaves pos at the
    // start of the zone.
    for (int scale = 100000; ++pos < text.size() && std::isdigit(text[pos]); scale /= 10) {
      us += (text[pos] - '0') * scale;
    }
  }
  long offset_min = 0;
  std::string zone = text.substr(pos);
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    offset_min = (std::stoi(zone.substr(1, 2)) * 60 + std::stoi(zone.substr(4, 2))) *
                 (zone[0] == '-' ? -1 : 1);
  } else if (zone != "Z") {
    return std::nullopt;
  }
  // The scan checks only that there are digits; ok() turns away dates such as 30 February.
  date::year_month_day ymd{date::year{y}, date::month(unsigned(mo)), date::day(unsigned(d))};
  if (!ymd.ok()) return std::nullopt;
  // The offset is subtracted to get UTC: 02:00 at "+02:00" has offset_min 120 and becomes 00:00.
  return Micros{date::sys_days{ymd}} + std::chrono::hours{h} + std::chrono::minutes{mi} +
         std::chrono::seconds{s} + std::chrono::microseconds{us} - std::chrono::minutes{offset_min};
}

// An event without an ObjectType item keeps nullopt, which differs from an item that is present
// but empty.
struct ParsedEvent {
  std::string id;
  std::string system_time;
  std::optional<std::string> object_type;  // the first ObjectType item in the namespace
};

// Events found before a parse error stay in the list, so look at well_formed before relying on it
// being complete.
struct ParsedLog {
  bool well_formed = false;
  std::string error;
  std::vector<ParsedEvent> events;
};

// Follows the collector's rules: only elements in the audit-log namespace count, an Event
// is a child of the root, and an event is left out when its first ObjectType is "Stream".
class LogParser {
 public:
  static ParsedLog parse(const std::string& xml) {
    LogParser p;
    // With this constructor expat reports names as "URI|local", so an element matches whatever
    // prefix the file binds to the namespace.
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
        XML_ParserCreateNS(nullptr, '|'), XML_ParserFree);
    XML_SetUserData(parser.get(), &p);
    XML_SetElementHandler(parser.get(), &LogParser::start, &LogParser::end);
    XML_SetCharacterDataHandler(parser.get(), &LogParser::text);
    // The whole text is passed as the final piece, so a document that stops early is an error and
    // not a wait for more.
    if (XML_Parse(parser.get(), xml.data(), int(xml.size()), XML_TRUE) == XML_STATUS_OK) {
      p.log_.well_formed = true;
    } else {
      p.log_.error = std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
                     std::to_string(XML_GetCurrentLineNumber(parser.get()));
    }
    return p.log_;
  }

 private:
  // The depth is raised before it is tested: the root is at 1, an Event at 2 and its contents at 3
  // or deeper. Attributes without a prefix belong to no namespace, which is why they are looked up
  // by their bare names.
  static void start(void* self, const XML_Char* name, const XML_Char** attrs) {
    auto& p = *static_cast<LogParser*>(self);
    ++p.depth_;
    std::string n = name;
    if (p.depth_ == 2 && n == NS + "|Event") p.log_.events.emplace_back();
    if (p.log_.events.empty() || p.depth_ < 3) return;
    auto attr = [&](const char* want) -> std::optional<std::string> {
      // expat passes attributes as alternating names and values, ended by a null pointer.
      for (int i = 0; attrs[i]; i += 2) {
        if (std::string(attrs[i]) == want) return attrs[i + 1];
      }
      return std::nullopt;
    };
    auto& ev = p.log_.events.back();
    if (n == NS + "|EventID") p.target_ = &ev.id;
    if (n == NS + "|TimeCreated") ev.system_time = attr("SystemTime").value_or("");
    if (n == NS + "|Data" && attr("Name") == "ObjectType" && !p.seen_object_type_) {
      p.seen_object_type_ = true;
      // The empty string is created before any text arrives, so an item without text reads as ""
      // and not as missing.
      ev.object_type.emplace();
      p.target_ = &*ev.object_type;
    }
  }
  static void end(void* self, const XML_Char* name) {
    auto& p = *static_cast<LogParser*>(self);
    // Coming back to depth 1 means that the Event itself has closed, and the next one may record
    // its own first ObjectType.
    if (--p.depth_ == 1 && std::string(name) == NS + "|Event") p.seen_object_type_ = false;
    // Clearing the target at each end tag keeps the whitespace between elements out of the
    // captured value.
    p.target_ = nullptr;
  }
  // expat may deliver one value in several pieces, for example around an entity or a CDATA
  // section, so pieces are appended. They are not null-terminated, hence the length.
  static void text(void* self, const XML_Char* s, int len) {
    auto& p = *static_cast<LogParser*>(self);
    if (p.target_) p.target_->append(s, std::size_t(len));
  }

  ParsedLog log_;
  int depth_ = 0;
  // Points into the last element of log_.events, which may move when the vector grows. It is set
  // only below an Event and cleared at the next end tag, so it is null whenever a new Event is
  // added.
  std::string* target_ = nullptr;
  bool seen_object_type_ = false;
};

// A missing object_type compares unequal to "Stream", so an event of a listed ID without one
// counts as stored.
bool stored(const ParsedEvent& e) { return STORED.count(e.id) && e.object_type != "Stream"; }

// Checks what every file from the tool must satisfy; returns the events for further checks.
std::vector<ParsedEvent> expect_valid_log(const fs::path& file) {
  // The checks here are EXPECTs because an ASSERT cannot be used in a function that returns a
  // value.
  ParsedLog log = LogParser::parse(read_file(file));
  EXPECT_TRUE(log.well_formed) << log.error;
  std::optional<Micros> previous;
  for (std::size_t i = 0; i < log.events.size(); ++i) {
    auto t = parse_system_time(log.events[i].system_time);
    EXPECT_TRUE(t.has_value()) << "event " << i << ": '" << log.events[i].system_time << "'";
    if (!t) continue;
    if (previous) {
      // Times are compared after the cut to microseconds, so two events that differ only in
      // nanoseconds fail. An unreadable time is reported and skipped, and the next one is compared
      // with the last readable time.
      EXPECT_LT(*previous, *t) << "event " << i << " does not come later";
    }
    previous = t;
  }
  return log.events;
}

// Compares the JSON summary with the events found in the file.
void expect_summary_matches(const std::string& summary_text,
                            const std::vector<ParsedEvent>& events) {
  auto summary = nlohmann::json::parse(summary_text);
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counted;
  std::uint64_t total_stored = 0, every_event = 0;
  for (const auto& e : events) {
    // IDs that are not stored get an entry too. A 4663 on a file, a 4663 on a stream and a 9999
    // give 4663 {2, 1} and 9999 {1, 0}, with total_stored 1 and every_event 2.
    auto& c = counted[e.id];
    ++c.first;
    c.second += stored(e);
    total_stored += stored(e);
    every_event += e.object_type != "Stream";
  }
  EXPECT_EQ(summary["events"].get<std::uint64_t>(), events.size());
  EXPECT_EQ(summary["stored"].get<std::uint64_t>(), total_stored);
  EXPECT_EQ(summary["stored_every_event"].get<std::uint64_t>(), every_event);
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> reported;
  for (const auto& [id, c] : summary["by_id"].items()) {
    reported[id] = {c["written"].get<std::uint64_t>(), c["stored"].get<std::uint64_t>()};
  }
  // The maps must have the same keys, so an ID reported with zero events fails as well.
  EXPECT_EQ(reported, counted);
}

}  // namespace

TEST(GenAuditlog, FilesAreWellFormedIncreasingAndMatchTheirSummary) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  // The ID 9999 makes "stored" and "stored_every_event" differ, and the SVM name holds characters
  // that XML requires to be escaped.
  const Case cases[] = {
      {"default mix", {"--events", "3000"}},
      {"tricky XML, jitter, nanoseconds",
       {"--events", "3000", "--tricky", "0.6", "--jitter", "--nanos", "--seed", "7"}},
      {"streams and an unknown ID",
       {"--events", "2000", "--mix", "4663:3,9999:1,4624", "--stream-share", "0.5"}},
      {"every 4663 a stream", {"--events", "300", "--mix", "4663", "--stream-share", "1"}},
      {"awkward SVM name", {"--events", "200", "--svm", "a&b<c>", "--tricky", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto args = c.args;
    args.insert(args.end(), {"--output", (dir / "log.xml").string(),
                             "--summary=" + (dir / "summary.json").string()});
    auto r = gen(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto events = expect_valid_log(dir / "log.xml");
    EXPECT_FALSE(events.empty());
    expect_summary_matches(read_file(dir / "summary.json"), events);
  }
}

TEST(GenAuditlog, MixAndStreamShareShapeTheEvents) {
  TempDir dir;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--output", (dir / "log.xml").string()});
    auto r = gen(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return expect_valid_log(dir / "log.xml");
  };
  auto streams = run({"--events", "400", "--mix", "4663", "--stream-share", "1"});
  ASSERT_EQ(streams.size(), 400u);
  for (const auto& e : streams) EXPECT_EQ(e.object_type, "Stream");

  auto files = run({"--events", "400", "--mix", "4663:1,4624:0,5145:1", "--stream-share", "0"});
  std::map<std::string, int> per_id;
  for (const auto& e : files) ++per_id[e.id];
  EXPECT_EQ(per_id.count("4624"), 0u);  // weight 0: never drawn
  // Equal weights give each ID about 200 of the 400 events, so 100 leaves a wide margin.
  EXPECT_GT(per_id["4663"], 100);
  EXPECT_GT(per_id["5145"], 100);
  for (const auto& e : files) {
    if (e.id == "4663") {
      EXPECT_NE(e.object_type, "Stream");
    }
  }

  // The default mix holds every stored ID and the ones the collector skips.
  std::set<std::string> ids;
  for (const auto& e : run({"--events", "20000"})) ids.insert(e.id);
  for (const auto& id : STORED) EXPECT_TRUE(ids.count(id)) << id;
  for (const char* id : {"4670", "5145", "4664"}) EXPECT_TRUE(ids.count(id)) << id;
}

TEST(GenAuditlog, TrickyEventsUseTheUnusualForms) {
  TempDir dir;
  auto r = gen({"--events", "500", "--tricky", "1", "--output", (dir / "log.xml").string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::string xml = read_file(dir / "log.xml");
  // The last form is a "ü" in UTF-8.
  for (const char* form : {"<![CDATA[", "&#x", "&amp;", "<!--", "<?ontap-audit", "<!ENTITY",
                           "&ent_name;", "+02:00", "xmlns:au=", "xmlns=\"\"", "\xc3\xbc"}) {
    EXPECT_NE(xml.find(form), std::string::npos) << form;
  }
  auto plain = gen({"--events", "500", "--output", (dir / "plain.xml").string()});
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  std::string plain_xml = read_file(dir / "plain.xml");
  // "&#" covers decimal and hexadecimal references alike. "&amp;" is not listed, so a plain file
  // may contain it.
  for (const char* form : {"<![CDATA[", "&#", "<!--", "<!DOCTYPE"}) {
    EXPECT_EQ(plain_xml.find(form), std::string::npos) << form;
  }
}

TEST(GenAuditlog, SameSeedSameBytes) {
  TempDir dir;
  auto write = [&](const std::string& name, const std::string& seed) {
    auto r = gen({"--events", "2000", "--tricky", "0.3", "--nanos", "--jitter", "--seed", seed,
                  "--output", (dir / name).string()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return read_file(dir / name);
  };
  std::string a = write("a.xml", "42"), b = write("b.xml", "42"), c = write("c.xml", "43");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Standard output gets the same bytes as a file.
  auto out = gen({"--events", "2000", "--tricky", "0.3", "--nanos", "--jitter", "--seed", "42"});
  // Without --output the log goes to standard output, so this also shows that nothing else is
  // printed there.
  EXPECT_EQ(out.out, a);
}

TEST(GenAuditlog, SizeLimitStopsNearTheSize) {
  TempDir dir;
  auto r = gen({"--size-mb", "2", "--output", (dir / "log.xml").string(),
                "--summary=" + (dir / "summary.json").string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto size = fs::file_size(dir / "log.xml");
  EXPECT_GE(size, 2u << 20);
  // The file may pass 2097152 bytes by less than 16384.
  EXPECT_LT(size, (2u << 20) + 16 * 1024);
  auto events = expect_valid_log(dir / "log.xml");
  expect_summary_matches(read_file(dir / "summary.json"), events);
  EXPECT_EQ(nlohmann::json::parse(read_file(dir / "summary.json"))["bytes"], size);
}

TEST(GenAuditlog, AppendKeepsTheFileWellFormedAndTimesIncreasing) {
  TempDir dir;
  auto file = (dir / "log.xml").string();
  auto append = [&](std::vector<std::string> args) {
    args.insert(args.end(),
                {"--append", "--output", file, "--summary=" + (dir / "summary.json").string()});
    auto r = gen(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return nlohmann::json::parse(read_file(dir / "summary.json"));
  };
  // A missing file is created; a plain one (no DTD) must not receive entity references.
  append({"--events", "100", "--start", "2026-03-01T10:00:00Z"});
  auto first_events = expect_valid_log(file);
  ASSERT_EQ(first_events.size(), 100u);
  std::string before = read_file(file);
  // Everything before this closing tag must survive the later appends byte for byte; new events go
  // in at this place.
  auto closing = before.rfind("</Events>");

  // A start before the last event moves past it; tricky events keep the file valid.
  auto s2 = append({"--events", "150", "--start", "2020-01-01T00:00:00Z", "--tricky", "1"});
  auto s3 = append({"--events", "50", "--start", "now", "--step-us", "250000"});
  std::string after = read_file(file);
  EXPECT_EQ(after.compare(0, closing, before, 0, closing), 0) << "earlier events were changed";
  EXPECT_EQ(after.find("&ent_name;"), std::string::npos);
  auto events = expect_valid_log(file);
  ASSERT_EQ(events.size(), 300u);
  EXPECT_EQ(after.substr(after.size() - 10), "</Events>\n");

  // Each summary covers its own append, and the events it names are the file's last ones.
  std::vector<ParsedEvent> last_50(events.end() - 50, events.end());
  expect_summary_matches(s3.dump(), last_50);
  // The three appends hold events 0 to 99, 100 to 249 and 250 to 299.
  std::vector<ParsedEvent> middle(events.begin() + 100, events.begin() + 250);
  expect_summary_matches(s2.dump(), middle);
  // Unlike the event counts, "bytes" covers the whole file and not just the appended part.
  EXPECT_EQ(s3["bytes"].get<std::uint64_t>(), after.size());
  // Event 100 is the first of the second append. Its requested start in 2020 was replaced by the
  // last existing time plus one millisecond.
  EXPECT_EQ(
      parse_system_time(events[100].system_time),
      parse_system_time(first_events.back().system_time).value() + std::chrono::milliseconds(1));
}

TEST(GenAuditlog, AppendRefusesAFileItDidNotWrite) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string content;
  };
  const Case cases[] = {
      {"not XML", "hello\n"},
      {"cut off", "<?xml version=\"1.0\"?>\n<Events xmlns=\"x\">\n<Event><System>"},
      {"text after the root", "<?xml version=\"1.0\"?>\n<Events xmlns=\"x\">\n</Events>\nmore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "log.xml", c.content);
    auto r = gen({"--append", "--events", "5", "--output", (dir / "log.xml").string()});
    // A file that is refused gives status 1, while bad options give 2. The content must be left as
    // it was.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("gen-auditlog:"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "log.xml"), c.content);
  }
}

TEST(GenAuditlog, RejectsBadOptions) {
  const std::vector<std::vector<std::string>> cases = {
      {"--events", "ten"},
      {"--step-us", "0"},
      {"--stream-share", "1.5"},
      {"--mix", "46a3"},
      {"--mix", "4663:0"},
      {"--start", "yesterday"},
      {"--append"},
      {"--no-such-option"},
      {"--tricky"},
      // Sizes and times too large for the counts and times they become.
      {"--size-mb", "1e300"},
      {"--size-mb", "inf"},
      {"--mix", "4663:inf"},
      {"--step-us", "9223372036854775807"},
      {"--start", "9999-12-31T23:59:59Z", "--events", "3", "--step-us", "1000000"},
      // Aliases that nothing used are gone.
      {"-n", "5"},
      {"--stream-fraction", "0.5"},
      {"--weird-fraction", "0.5"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    auto r = gen(args);
    EXPECT_EQ(r.exit_status, 2);
    // These runs name no output file, so a log would show up here. Even the run whose times pass
    // the year 9999 after its first event must be refused before anything is written.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("gen-auditlog:"), std::string::npos) << r.err;
  }
}
