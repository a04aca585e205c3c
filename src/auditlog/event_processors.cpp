/*
 * Turns the Data items of an event into a row of column and value pairs, driven by one table that
 * ties each event ID to an extractor and a column list. A caller asks get_processor for the
 * extractor of an ID and calls it on the EventData element. The extractors of mapped IDs all end
 * in extract, which finds the table entry again by ID and gives a pair for every listed item.
 * Other IDs reach process_other_event only when every event is kept, and event_data_json then
 * serves to keep all items as text. The tables are built once, on first use, and not changed
 * afterwards.
 */
#include "auditlog/event_processors.h"

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include "common/columns.h"

namespace auditlog {

namespace {

// One column filled from the Data item of that Name.
struct Item {
  std::string_view column;
  std::string_view data_name;
};
using Items = std::vector<Item>;

// Appends the groups in the order given, which becomes the column order of the row. Nothing
// removes duplicates, so a column must not occur in two groups of one type.
Items join(std::initializer_list<Items> groups) {
  Items out;
  for (const auto& g : groups) out.insert(out.end(), g.begin(), g.end());
  return out;
}

// The shared groups are copied into the table on the first call of event_types, so that call must
// come after this file's globals are initialized.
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

// A new type needs an entry here and an extractor method that passes the same ID to extract. The
// ID ties the two together, and extract does not check that its lookup succeeded.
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

// The columns of an event ID that the maps do not know: each column that some map fills,
// with the Data item name it fills it from, in the table's order.
const Items& columns_by_name() {
  static const Items items = [] {
    Items out;
    // Going through the columns on the outside gives the table's order, and columns that no type
    // fills drop out. The break takes the first type that has the column, so logon_type, listed
    // for 4624, 4625 and 4634, is added only once.
    for (std::string_view column : events::COLUMNS) {
      for (const auto& t : event_types()) {
        auto it = std::find_if(t.items.begin(), t.items.end(),
                               [&](const Item& i) { return i.column == column; });
        if (it != t.items.end()) {
          out.push_back(*it);
          break;
        }
      }
    }
    return out;
  }();
  return items;
}

// `text` as a JSON string: quotes, backslashes and control characters escaped, the rest
// (UTF-8) as it stands.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  // Start of the text not yet copied. Plain characters are only passed over, then appended as one
  // piece when an escape or the end is reached.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because UTF-8 bytes from 0x80 up could otherwise be negative and pass for control
    // characters.
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

// Treats an item without text like a missing one, so both end as null in the row. The caller
// passes the name's id so that a loop over many items looks it up once.
std::optional<std::string> data_text(const xml::Element& event_data, xml::NameId data,
                                     std::string_view name) {
  auto element = event_data.find(data, "Name", name);
  if (!element || element->text().empty()) return std::nullopt;
  return std::string(element->text());
}

}  // namespace

// The name is kept as text because ids are asked of the tree at hand, through name_id, on each
// call.
EventProcessor::EventProcessor(std::string_view namespace_uri)
    : data_name_(xml::qualified_name(namespace_uri, "Data")) {}

// A mapped ID gets its own extractor even when every event is kept.
EventProcessor::Extractor EventProcessor::get_processor(std::string_view event_id) const {
  const EventType* type = find_type(event_id);
  if (type != nullptr) return type->extractor;
  return every_event_ ? &EventProcessor::process_other_event : nullptr;
}

events::EventRow EventProcessor::process_other_event(const xml::Element& event_data) const {
  xml::NameId data = event_data.name_id(data_name_);
  events::EventRow row;
  row.reserve(HEADER_COLUMN_COUNT + 6);  // a few columns, the header, event_data
  for (const Item& item : columns_by_name()) {
    auto element = event_data.find(data, "Name", item.data_name);
    // Unlike extract, a missing item gives no pair at all, while one that is present but empty
    // gives a null. data_text merges these two cases, so it is not used here.
    if (!element) continue;
    std::string_view text = element->text();
    row.push_back({item.column, text.empty() ? events::Value() : events::Value(std::string(text))});
  }
  return row;
}

std::string EventProcessor::event_data_json(const xml::Element& event_data) const {
  struct Entry {
    std::string_view name;
    std::string_view text;
  };
  std::vector<Entry> entries;
  for (const xml::Element& e : event_data.find_all(event_data.name_id(data_name_))) {
    // The entries are views of the tree's text, used only within this call. Items without a Name
    // share one group with those whose Name is empty.
    entries.push_back({e.attribute("Name").value_or(std::string_view()), e.text()});
  }
  // Stable: the texts of one name stay in document order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::string out = "{";
  // Sorting has put equal names side by side, and each round writes the group from i up to end.
  // Items B=2, A=1, B=3 give {"A": "1", "B": ["2", "3"]}.
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t end = i + 1;
    while (end < entries.size() && entries[end].name == entries[i].name) ++end;
    if (i > 0) out += ", ";
    append_json_string(out, entries[i].name);
    out += ": ";
    if (end - i == 1) {
      append_json_string(out, entries[i].text);
    } else {
      out += '[';
      for (std::size_t k = i; k < end; ++k) {
        if (k > i) out += ", ";
        append_json_string(out, entries[k].text);
      }
      out += ']';
    }
    i = end;
  }
  out += '}';
  return out;
}

std::optional<std::string> EventProcessor::_get_data(const xml::Element& event_data,
                                                     std::string_view name) const {
  return data_text(event_data, event_data.name_id(data_name_), name);
}

// The ID must be one from the table, since the lookup result is used unchecked. Every listed item
// gives a pair, null or not, so all rows of one type have the same columns in the same order.
events::EventRow EventProcessor::extract(std::string_view event_id,
                                         const xml::Element& event_data) const {
  const EventType& type = *find_type(event_id);
  xml::NameId data = event_data.name_id(data_name_);
  events::EventRow row;
  row.reserve(type.items.size() + HEADER_COLUMN_COUNT + 1);  // and event_data
  for (const Item& item : type.items) {
    auto text = data_text(event_data, data, item.data_name);
    row.push_back({item.column, text ? events::Value(std::move(*text)) : events::Value()});
  }
  return row;
}

// These methods differ only in the ID they pass on. The table holds plain member pointers that
// take just the element, so each ID needs a method of its own.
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
// This type's list is written out instead of joined from SUBJECT, so its columns come in another
// order, with the user name first and the IP after the domain.
events::EventRow EventProcessor::process_event_4719(const xml::Element& event_data) const {
  return extract("4719", event_data);
}
events::EventRow EventProcessor::process_event_4907(const xml::Element& event_data) const {
  return extract("4907", event_data);
}

}  // namespace auditlog
