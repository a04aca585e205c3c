#include "auditlog/event_processors.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/xml_document.h"

using auditlog::EventProcessor;

namespace {

// An EventData element with the given Data items, parsed into a tree.
class EventData {
 public:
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
  xml::NameTable names_;
  testing_support::XmlDocument doc_;
};

std::vector<std::string> columns(const events::EventRow& row) {
  std::vector<std::string> out;
  for (const auto& f : row) out.emplace_back(f.column);
  return out;
}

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
  auto cat = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<std::string> open_object =
      cat({subject, object, {"access_list", "access_mask", "desired_access", "attributes"}});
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
  EventData empty("");
  for (const auto& [id, cols] : want) {
    SCOPED_TRACE(id);
    auto row = (p.*p.get_processor(id))(empty.element());
    EXPECT_EQ(columns(row), cols);
    for (const auto& f : row) EXPECT_TRUE(std::holds_alternative<std::monostate>(f.value));
  }
}

TEST(EventProcessor, ValuesComeFromTheirDataItemsUnchanged) {
  EventProcessor p;
  EventData ed(data("TargetUserName", " Alice ") + data("IpAddress", "10.0.0.1") +
               data("IpPort", "0445") + data("LogonType", "3") + data("TargetUserSid", "S-1-5") +
               data("TargetDomainName", "CORP") + data("Unrelated", "x"));
  auto row = p.process_event_4634(ed.element());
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
  testing_support::XmlDocument doc(
      "<EventData xmlns:o='urn:other'><Data Name='SubjectIP'>none</Data>"
      "<o:Data Name='SubjectIP'>other</o:Data></EventData>",
      names, {"Name"});
  EXPECT_EQ(other._get_data(doc.root(), "SubjectIP"), "other");
}
