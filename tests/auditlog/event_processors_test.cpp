/*
 * Checks how the Data items of an audit event become database columns and JSON. Most tests write
 * the items as XML text, have the EventData helper parse them into a tree, and hand its root to an
 * EventProcessor. The processor picks an extractor by event ID, and the extractor returns a row of
 * column and value pairs in a fixed order, with NULL for what the event lacks. The name of the
 * processor's data element has to be in the name table before the XML is parsed, so the helper
 * builds the table first. Further tests cover events without a mapping of their own and the JSON
 * that keeps every item.
 */
#include "auditlog/event_processors.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/columns.h"
#include "support/xml_document.h"

using auditlog::EventProcessor;

namespace {

// An EventData element with the given Data items, parsed into a tree.
class EventData {
 public:
  // The items are pasted in as markup and must be well formed. The default namespace on the root
  // applies to each unprefixed item, which puts it in the namespace the default processor looks
  // in.
  explicit EventData(const std::string& items, const EventProcessor& processor = {})
      : names_(make_names(processor)),
        doc_("<EventData xmlns='http://www.netapp.com/schemas/ONTAP/2007/AuditLog'>" + items +
                 "</EventData>",
             names_, {"Name"}) {}
  xml::Element element() const { return doc_.root(); }

 private:
  static xml::NameTable make_names(const EventProcessor& processor) {
    xml::NameTable names;
    names.add(processor.data_element_name());
    return names;
  }
  // Must stay declared before doc_: members are initialized in the order of declaration, and doc_
  // is built from this table.
  xml::NameTable names_;
  testing_support::XmlDocument doc_;
};

// Keeps the row's order, so that a comparison also catches columns that are right but misplaced.
std::vector<std::string> columns(const events::EventRow& row) {
  std::vector<std::string> out;
  for (const auto& f : row) out.emplace_back(f.column);
  return out;
}

// Neither argument is escaped. Tests use this to pass character references and child elements as
// text; a name must not contain a single quote.
std::string data(const char* name, const char* text) {
  return std::string("<Data Name='") + name + "'>" + text + "</Data>";
}

}  // namespace

TEST(EventProcessor, ExtractorsAreFoundByTheExactIdText) {
  EventProcessor p;
  struct Case {
    const char* id;
    EventProcessor::Extractor want;
  };
  // The ID is compared as text and not as a number, so a blank, a line break or a leading zero
  // makes it another ID and gives a null pointer.
  const Case cases[] = {
      {"4656", &EventProcessor::process_event_4656},
      {"4624", &EventProcessor::process_event_4624},
      {"4625", &EventProcessor::process_event_4625},
      {"4634", &EventProcessor::process_event_4634},
      {"4659", &EventProcessor::process_event_4659},
      {"4660", &EventProcessor::process_event_4660},
      {"4663", &EventProcessor::process_event_4663},
      {"4719", &EventProcessor::process_event_4719},
      {"4907", &EventProcessor::process_event_4907},
      {" 4663", nullptr},
      {"4663 ", nullptr},
      {"04663", nullptr},
      {"4664", nullptr},
      {"", nullptr},
      {"4663\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.id + "'");
    EXPECT_EQ(p.get_processor(c.id), c.want);
  }
}

TEST(EventProcessor, EachEventTypeGivesItsColumnsInOrder) {
  const std::vector<std::string> subject = {"subject_ip", "subject_user_sid", "subject_domain_name",
                                            "subject_user_name"};
  const std::vector<std::string> object = {"object_server", "object_type", "handle_id",
                                           "object_name"};
  const std::vector<std::string> target = {"ip_address", "ip_port", "target_user_sid",
                                           "target_username", "target_domain_name"};
  // Joins column groups in the order given, since many events share the same leading groups.
  auto cat = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<std::string> open_object =
      cat({subject, object, {"access_list", "access_mask", "desired_access", "attributes"}});
  // 4719 is written out in full because its subject columns come in an order of their own, the
  // user name first and the address after the domain, and a port follows.
  const std::map<std::string, std::vector<std::string>> want = {
      {"4656", open_object},
      {"4659", open_object},
      {"4624", cat({target, {"authentication_package_name", "logon_type"}})},
      {"4625", cat({target,
                    {"status", "failure_reason", "failure_reason_string",
                     "authentication_package_name", "logon_type"}})},
      {"4634", cat({target, {"logon_type"}})},
      {"4660", cat({subject, object, {"information_set"}})},
      {"4663", cat({subject, object, {"information_requested"}})},
      {"4719",
       {"subject_user_name", "subject_user_sid", "subject_domain_name", "subject_ip",
        "subject_port"}},
      {"4907", cat({subject, object, {"old_sd", "new_sd"}})},
  };
  EventProcessor p;
  // An event without items still has to give its full set of columns, so this one element serves
  // for all the IDs.
  EventData empty("");
  for (const auto& [id, cols] : want) {
    SCOPED_TRACE(id);
    // Calls the extractor through the member pointer that the lookup returns. Each key of the map
    // must have one, as calling through a null pointer is undefined.
    auto row = (p.*p.get_processor(id))(empty.element());
    EXPECT_EQ(columns(row), cols);
    // monostate stands for NULL, which is distinct from an empty string.
    for (const auto& f : row) EXPECT_TRUE(std::holds_alternative<std::monostate>(f.value));
  }
}

TEST(EventProcessor, ValuesComeFromTheirDataItemsUnchanged) {
  EventProcessor p;
  // The items are in a different order from the columns, which shows that the extractor sets the
  // order. The blanks around Alice and the leading zero of 0445 must survive, and Unrelated must
  // add no column.
  EventData ed(data("TargetUserName", " Alice ") + data("IpAddress", "10.0.0.1") +
               data("IpPort", "0445") + data("LogonType", "3") + data("TargetUserSid", "S-1-5") +
               data("TargetDomainName", "CORP") + data("Unrelated", "x"));
  auto row = p.process_event_4634(ed.element());
  // Stops the test here if the size is wrong, since the loop below indexes the row.
  ASSERT_EQ(row.size(), 6u);
  const std::vector<events::Value> want = {std::string("10.0.0.1"), std::string("0445"),
                                           std::string("S-1-5"),    std::string(" Alice "),
                                           std::string("CORP"),     std::string("3")};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(row[i].column);
    EXPECT_EQ(row[i].value, want[i]);
  }
}

TEST(EventProcessor, GetDataTakesTheFirstMatchAndNullForNoText) {
  EventProcessor p;
  // xmlns='' takes an item out of the default namespace and the o: prefix puts one in another, so
  // neither counts as a Data element here. A prefixed Name is likewise not the plain attribute.
  EventData ed(
      "<Wrapper>" + data("IpAddress", "first") + "</Wrapper>" + data("IpAddress", "second") +
      "<Data Name='IpPort'/>" + data("Space", " ") + data("Split", "ab<i>x</i>cd") +
      "<Data Name='Later'></Data>" + data("Later", "not this either") +
      "<Data xmlns='' Name='NoNs'>n</Data>" +
      "<o:Data xmlns:o='urn:other' Name='OtherNs'>o</o:Data>" +
      "<Data au:Name='Prefixed' xmlns:au='http://www.netapp.com/schemas/ONTAP/2007/AuditLog'>"
      "p</Data>" +
      data("objecttype", "lower"));
  struct Case {
    const char* name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"IpAddress", "first"},    // deeper, but first in document order
      {"IpPort", std::nullopt},  // present without text
      {"Missing", std::nullopt},
      {"Space", " "},
      {"Split", "ab"},          // only the text before the first child
      {"Later", std::nullopt},  // the first match is empty: no look further
      {"NoNs", std::nullopt},
      {"OtherNs", std::nullopt},
      {"Prefixed", std::nullopt},    // a namespaced attribute is not Name
      {"ObjectType", std::nullopt},  // names match exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p._get_data(ed.element(), c.name), c.want);
  }
}

TEST(EventProcessor, DataElementsAreLookedUpInTheProcessorsNamespace) {
  EventProcessor other("urn:other");
  xml::NameTable names;
  names.add(other.data_element_name());
  // Built without the EventData helper, which always writes ONTAP's namespace. Both items have the
  // same Name and the one in no namespace comes first, so only a lookup that checks the namespace
  // returns "other".
  testing_support::XmlDocument doc(
      "<EventData xmlns:o='urn:other'><Data Name='SubjectIP'>none</Data>"
      "<o:Data Name='SubjectIP'>other</o:Data></EventData>",
      names, {"Name"});
  EXPECT_EQ(other._get_data(doc.root(), "SubjectIP"), "other");
}

TEST(EventProcessor, EveryEventIdHasAnExtractorWhenEveryEventIsKept) {
  EventProcessor p;
  // Replaces the null pointer for unmapped IDs with the general extractor, even for an ID with a
  // blank or an empty one.
  p.keep_every_event(true);
  for (const char* id : {"9999", "9998", "4670", "5142", " 4663", ""}) {
    SCOPED_TRACE(std::string("'") + id + "'");
    EXPECT_EQ(p.get_processor(id), &EventProcessor::process_other_event);
  }
  // The mapped ones keep their own, and the list of mapped IDs that the keys go by is theirs.
  EventProcessor mapped_only;
  // Ties the shared list to the processor from both sides: an ID listed without an extractor fails
  // the second check, and one that falls through to the general extractor fails the first.
  for (std::string_view id : events::MAPPED_EVENT_IDS) {
    SCOPED_TRACE(std::string(id));
    EXPECT_NE(p.get_processor(id), &EventProcessor::process_other_event);
    EXPECT_NE(mapped_only.get_processor(id), nullptr);
  }
  // The setting belongs to one processor; the other still gives null for an unmapped ID.
  EXPECT_EQ(mapped_only.get_processor("9999"), nullptr);
}

TEST(EventProcessor, AnotherEventFillsTheColumnsOfTheItemNamesItCarries) {
  EventProcessor p;
  EventData ed(data("NewPath", "(vol1);/b") + data("SubjectUserName", "alice") +
               data("ObjectName", "(vol1);/a") + data("OldSd", "D:x") + data("OldSD", "D:y") +
               data("InformationSet", "") + data("TargetUserName", "bob") +
               data("SubjectPort", "445") + data("ObjectName", "(vol1);/second"));
  // Unlike the extractors of mapped events, this one leaves out a column whose item is absent.
  // Only an item that is present but empty gives NULL, as InformationSet does.
  events::EventRow row = p.process_other_event(ed.element());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : row) {
    const auto* text = std::get_if<std::string>(&f.value);
    got.emplace_back(f.column, text != nullptr ? *text : "NULL");
  }
  // In the table's order; the first item of a name; an empty item gives NULL; names that no
  // map reads (NewPath, OldSd) fill nothing.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"subject_user_name", "alice"}, {"subject_port", "445"}, {"object_name", "(vol1);/a"},
      {"information_set", "NULL"},    {"old_sd", "D:y"},       {"target_username", "bob"},
  };
  EXPECT_EQ(got, want);
}

TEST(EventProcessor, EventDataHoldsEveryItemExactly) {
  EventProcessor p;
  struct Case {
    const char* name;
    std::string items;
    std::string want;
  };
  // B comes before a because its byte is smaller (0x42 against 0x61), and aa comes last because
  // length counts first. A name that occurs once gives a string, a repeated one an array. An empty
  // item is kept as "", where a column would be NULL. The carriage return is written as a
  // reference, since an XML parser turns a literal one into a line feed.
  const Case cases[] = {
      {"none", "", "{}"},
      {"in the server's order of jsonb keys: shorter names first, then by bytes",
       data("b", "2") + data("aa", "4") + data("a", "1") + data("B", "3"),
       R"({"B": "3", "a": "1", "b": "2", "aa": "4"})"},
      {"empty item and empty element", data("e", "") + "<Data Name='f'/>", R"({"e": "", "f": ""})"},
      {"beyond the BMP, CR, LF, tab", data("v", "\xf0\x9f\x98\x80&#13;&#10;x\ty"),
       "{\"v\": \"\xf0\x9f\x98\x80\\r\\nx\\ty\"}"},
      {"quotes and a backslash", data("q", "\"\\"), R"({"q": "\"\\"})"},
      {"unnamed items under the empty name", "<Data>u1</Data>" + data("n", "v"),
       R"({"": "u1", "n": "v"})"},
      {"a repeated name: its texts in order",
       data("r", "first") + "<Data>u1</Data>" + data("r", "second") + "<Data>u2</Data>",
       R"({"": ["u1", "u2"], "r": ["first", "second"]})"},
      {"nested items count, other elements do not",
       "<Group>" + data("deep", "d") + "</Group><Other Name='o'>x</Other>", R"({"deep": "d"})"},
      {"only the own leading text", "<Data Name='t'>lead<Sub/>tail</Data>", R"({"t": "lead"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventData ed(c.items);
    // The text is compared exactly, including the blank after each colon and comma.
    EXPECT_EQ(p.event_data_json(ed.element()), c.want);
  }
}
