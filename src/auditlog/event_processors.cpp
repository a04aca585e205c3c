#include "auditlog/event_processors.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace auditlog {

namespace {

// One column filled from the Data item of that Name.
struct Item {
  std::string_view column;
  std::string_view data_name;
};
using Items = std::vector<Item>;

Items join(std::initializer_list<Items> groups) {
  Items out;
  for (const auto& g : groups) out.insert(out.end(), g.begin(), g.end());
  return out;
}

const Items SUBJECT = {
    {"subject_ip", "SubjectIP"},
    {"subject_user_sid", "SubjectUserSid"},
    {"subject_domain_name", "SubjectDomainName"},
    {"subject_user_name", "SubjectUserName"},
};
const Items OBJECT = {
    {"object_server", "ObjectServer"},
    {"object_type", "ObjectType"},
    {"handle_id", "HandleID"},
    {"object_name", "ObjectName"},
};
const Items TARGET = {
    {"ip_address", "IpAddress"},
    {"ip_port", "IpPort"},
    {"target_user_sid", "TargetUserSid"},
    {"target_username", "TargetUserName"},  // one word, unlike subject_user_name
    {"target_domain_name", "TargetDomainName"},
};
const Items OPEN_OBJECT = {
    {"access_list", "AccessList"},
    {"access_mask", "AccessMask"},
    {"desired_access", "DesiredAccess"},
    {"attributes", "Attributes"},
};

struct EventType {
  std::string_view event_id;
  EventProcessor::Extractor extractor;
  Items items;  // in row order
};

// The stored event types: the one place that says which Data item fills which column.
const std::vector<EventType>& event_types() {
  static const std::vector<EventType> types = {
      {"4656", &EventProcessor::process_event_4656, join({SUBJECT, OBJECT, OPEN_OBJECT})},
      {"4624", &EventProcessor::process_event_4624,
       join({TARGET,
             {{"authentication_package_name", "AuthenticationPackageName"},
              {"logon_type", "LogonType"}}})},
      {"4625", &EventProcessor::process_event_4625,
       join({TARGET,
             {{"status", "Status"},
              {"failure_reason", "FailureReason"},
              {"failure_reason_string", "FailureReasonString"},
              {"authentication_package_name", "AuthenticationPackageName"},
              {"logon_type", "LogonType"}}})},
      {"4634", &EventProcessor::process_event_4634, join({TARGET, {{"logon_type", "LogonType"}}})},
      {"4659", &EventProcessor::process_event_4659, join({SUBJECT, OBJECT, OPEN_OBJECT})},
      {"4660", &EventProcessor::process_event_4660,
       join({SUBJECT, OBJECT, {{"information_set", "InformationSet"}}})},
      {"4663", &EventProcessor::process_event_4663,
       join({SUBJECT, OBJECT, {{"information_requested", "InformationRequested"}}})},
      {"4719",
       &EventProcessor::process_event_4719,
       {{"subject_user_name", "SubjectUserName"},
        {"subject_user_sid", "SubjectUserSid"},
        {"subject_domain_name", "SubjectDomainName"},
        {"subject_ip", "SubjectIP"},
        {"subject_port", "SubjectPort"}}},
      {"4907", &EventProcessor::process_event_4907,
       join({SUBJECT, OBJECT, {{"old_sd", "OldSD"}, {"new_sd", "NewSD"}}})},
  };
  return types;
}

const EventType* find_type(std::string_view event_id) {
  for (const auto& t : event_types()) {
    if (t.event_id == event_id) return &t;
  }
  return nullptr;
}

std::optional<std::string> data_text(const xml::Element& event_data, xml::NameId data,
                                     std::string_view name) {
  auto element = event_data.find(data, "Name", name);
  if (!element || element->text().empty()) return std::nullopt;
  return std::string(element->text());
}

}  // namespace

EventProcessor::EventProcessor(std::string_view namespace_uri)
    : data_name_(xml::qualified_name(namespace_uri, "Data")) {}

EventProcessor::Extractor EventProcessor::get_processor(std::string_view event_id) const {
  const EventType* type = find_type(event_id);
  return type == nullptr ? nullptr : type->extractor;
}

std::optional<std::string> EventProcessor::_get_data(const xml::Element& event_data,
                                                     std::string_view name) const {
  return data_text(event_data, event_data.name_id(data_name_), name);
}

events::EventRow EventProcessor::extract(std::string_view event_id,
                                         const xml::Element& event_data) const {
  const EventType& type = *find_type(event_id);
  xml::NameId data = event_data.name_id(data_name_);
  events::EventRow row;
  row.reserve(type.items.size() + HEADER_COLUMN_COUNT);
  for (const Item& item : type.items) {
    auto text = data_text(event_data, data, item.data_name);
    row.push_back({item.column, text ? events::Value(std::move(*text)) : events::Value()});
  }
  return row;
}

events::EventRow EventProcessor::process_event_4656(const xml::Element& event_data) const {
  return extract("4656", event_data);
}
events::EventRow EventProcessor::process_event_4624(const xml::Element& event_data) const {
  return extract("4624", event_data);
}
events::EventRow EventProcessor::process_event_4625(const xml::Element& event_data) const {
  return extract("4625", event_data);
}
events::EventRow EventProcessor::process_event_4634(const xml::Element& event_data) const {
  return extract("4634", event_data);
}
events::EventRow EventProcessor::process_event_4659(const xml::Element& event_data) const {
  return extract("4659", event_data);
}
events::EventRow EventProcessor::process_event_4660(const xml::Element& event_data) const {
  return extract("4660", event_data);
}
events::EventRow EventProcessor::process_event_4663(const xml::Element& event_data) const {
  return extract("4663", event_data);
}
events::EventRow EventProcessor::process_event_4719(const xml::Element& event_data) const {
  return extract("4719", event_data);
}
events::EventRow EventProcessor::process_event_4907(const xml::Element& event_data) const {
  return extract("4907", event_data);
}

}  // namespace auditlog
