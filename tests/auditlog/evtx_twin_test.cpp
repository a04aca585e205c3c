// The same events written as an ONTAP XML log and as EVTX give the same rows (and so the same
// keys), for the values that readers of either format get wrong most easily, whichever of the
// namespaces ONTAP or Windows may put an EVTX Event in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auditlog/event_processors.h"
#include "auditlog/evtx.h"
#include "auditlog/evtx_log.h"
#include "auditlog/reader.h"
#include "common/log.h"
#include "evtx_writer.h"
#include "support/evtx_xml.h"
#include "support/support.h"

using namespace testing_support;
using evtx_writer::Element;

namespace {

Element leaf(std::string name, std::string text, std::vector<evtx_writer::Attribute> a = {}) {
  return Element{std::move(name), std::move(a), std::move(text), {}, ""};
}

// A 4656 (twelve data items) whose values are `v` where a file name or account would be (only
// in ObjectName when not `everywhere`: a chunk holds one very long value, not nine).
Element event(int n, const std::string& value, bool everywhere = true) {
  const std::string& v = everywhere ? value : std::string("x");
  Element system{"System", {}, "", {}, ""};
  system.children = {
      leaf("Provider", "",
           {{"Name", v, {}}, {"Guid", "{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}", {}}}),
      leaf("EventID", "4656"),
      leaf("EventName", "Open Object"),
      leaf("Version", "1"),
      leaf("Source", v),
      leaf("Level", "0"),
      leaf("Opcode", ""),
      leaf("Keywords", "0x8020000000000000"),
      leaf("Result", "Audit Success"),
      leaf("TimeCreated", "",
           {{"SystemTime", "2026-03-01T10:00:0" + std::to_string(n) + ".5Z", {}}}),
      leaf("Correlation", "", {{"ActivityID", v, {}}}),
      leaf("Channel", "Security"),
      leaf("Computer", v),
      leaf("ComputerUUID", "e1b0c6a8-5a9b-11ef-a1b2-00a098d8a9f1"),
      leaf("Security", ""),
  };
  Element data{"EventData", {}, "", {}, ""};
  auto item = [&](const char* name, const std::string& value) {
    data.children.push_back(leaf("Data", value, {{"Name", name, {}}}));
  };
  item("SubjectIP", "10.0.0." + std::to_string(n));
  item("SubjectUserSid", "S-1-5-21-3623811015-3361044348-30300820-1013");
  item("SubjectUserIsLocal", "false");
  item("SubjectDomainName", v);
  item("SubjectUserName", v);
  item("ObjectServer", "Security");
  item("ObjectType", "File");
  item("HandleID", "00000000000401;00;000000c0;0b5a9e6f");
  item("ObjectName", value);
  item("AccessList", "%%4416 %%4423");
  item("AccessMask", "0x81");
  item("DesiredAccess", v);
  item("Attributes", v);
  return Element{"Event", {}, "", {system, data}, ""};
}

std::string render(const events::Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return "'" + *s + "'";
  if (auto t = std::get_if<events::Timestamp>(&v)) return events::format_timestamp(*t);
  return "NULL";
}

// With `every_event`, the rows end with event_data.
std::vector<std::string> rows_of(const fs::path& path, bool every_event) {
  auditlog::EventProcessor processor;
  processor.keep_every_event(every_event);
  events::Tally counts;
  std::vector<std::string> out;
  for (const auto& row :
       auditlog::process_log_data(path.string(), auditlog::NAMESPACE, processor, {}, &counts)) {
    std::string line;
    for (const auto& f : row) line += std::string(f.column) + "=" + render(f.value) + " ";
    out.push_back(line);
  }
  EXPECT_EQ(counts.failed_files, 0u) << path;
  return out;
}

}  // namespace

TEST(EvtxTwin, TheSameEventsGiveTheSameRowsAsXmlAndAsEvtxInEveryNamespace) {
  // About the longest value that a record can hold: in UTF-16, 32,767 characters alone would
  // take more than the 65,024 bytes that a chunk has for its records.
  const std::string longest(31000, 'x');
  const std::vector<std::string> values = {
      "\xf0\x9f\x98\x80 emoji.txt",  // beyond the BMP
      "line\rbreak",
      "crlf\r\nend",
      "\n",
      "a\tb",  // line breaks and a tab
      "",      // empty values and attributes
      "a&b <c> \"d\" 'e'",
      "&",
      "<",
      ">",
      "\"",  // what XML escapes
      longest,
      " two  spaces ",
  };
  TempDir dir;
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Events xmlns=\"" +
                    std::string(auditlog::AUDIT_NAMESPACE_URI) + "\">";
  for (std::size_t i = 0; i < values.size(); ++i)
    xml += element_xml(event(int(i % 10), values[i], values[i] != longest));
  xml += "</Events>";
  write_file(dir / "twin.xml", xml);
  logging::ScopedSink sink;  // the values make the XML reader warn of nothing; keep output quiet
  std::vector<std::string> want[2] = {rows_of(dir / "twin.xml", false),
                                      rows_of(dir / "twin.xml", true)};
  ASSERT_EQ(want[0].size(), values.size());
  ASSERT_EQ(want[1].size(), values.size());
  EXPECT_NE(want[1][0].find("event_data='{\""), std::string::npos) << want[1][0];
  EXPECT_NE(want[1][0].find("\"AccessList\": "), std::string::npos) << want[1][0];

  struct Case {
    const char* name;
    const char* uri;  // of the Event's default namespace; nullptr: none declared
    bool typed;       // values typed as Windows types them (SIDs, GUIDs, hex, FILETIME, ...)
  };
  const Case cases[] = {
      {"Windows' event namespace", evtx::EVENT_NAMESPACE_URI.data(), false},
      {"Windows' event namespace, typed", evtx::EVENT_NAMESPACE_URI.data(), true},
      {"ONTAP's audit-log namespace, typed", auditlog::AUDIT_NAMESPACE_URI.data(), true},
      {"no namespace", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir / "twin.evtx";
    {
      evtx_writer::Options options;
      options.windows_types = c.typed;
      evtx_writer::Writer w(path.string(), options);
      for (std::size_t i = 0; i < values.size(); ++i) {
        Element e = event(int(i % 10), values[i], values[i] != longest);
        if (c.uri != nullptr) e.attributes.push_back({"xmlns", c.uri, {}});
        w.add(e, 0);
      }
      w.finish();
    }
    for (bool every_event : {false, true}) {
      SCOPED_TRACE(every_event ? "with event_data" : "the mapped columns");
      std::vector<std::string> got = rows_of(path, every_event);
      ASSERT_EQ(got.size(), want[every_event].size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(values[i].substr(0, 20));
        EXPECT_EQ(got[i], want[every_event][i]);
      }
    }
  }
  EXPECT_EQ(sink.messages(logging::Level::error), std::vector<std::string>{});
}
