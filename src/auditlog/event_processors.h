// The event types that are stored and, for each, which named Data items of the event's
// EventData element become which columns: EventProcessor, with one extractor per event ID
// and the lookup from the ID's text to its extractor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auditlog/xml.h"
#include "common/event_row.h"

namespace auditlog {

// The namespace URI that ONTAP declares on the elements of its audit-log files.
inline constexpr std::string_view AUDIT_NAMESPACE_URI =
    "http://www.netapp.com/schemas/ONTAP/2007/AuditLog";

class EventProcessor {
 public:
  // An extractor: the (column, value) pairs of one event type, read from its EventData.
  using Extractor = events::EventRow (EventProcessor::*)(const xml::Element& event_data) const;

  // Searches Data elements in the audit-log namespace.
  EventProcessor() : EventProcessor(AUDIT_NAMESPACE_URI) {}
  // Searches Data elements in `namespace_uri` (without braces).
  explicit EventProcessor(std::string_view namespace_uri);

  // The name of Data elements as the parser reports it; a tree handed to the extractors
  // must have it registered.
  const std::string& data_element_name() const { return data_name_; }

  // Whether every event is stored, with its Data items in event_data, instead of the mapped
  // event types alone (the table has an event_data column). Off unless turned on.
  void keep_every_event(bool on) { every_event_ = on; }
  bool keeps_every_event() const { return every_event_; }

  // The extractor for the event ID text, matched exactly (no trimming, no conversion to a
  // number). For an ID that the field maps do not know: process_other_event when every event
  // is kept, nullptr (the event type is not stored) otherwise.
  Extractor get_processor(std::string_view event_id) const;

  // Each returns all pairs of its event type, in order; items that are missing give nulls.
  // The rows have room for the header columns that the reader appends.
  events::EventRow process_event_4656(const xml::Element& event_data) const;
  events::EventRow process_event_4624(const xml::Element& event_data) const;
  events::EventRow process_event_4625(const xml::Element& event_data) const;
  events::EventRow process_event_4634(const xml::Element& event_data) const;
  events::EventRow process_event_4659(const xml::Element& event_data) const;
  events::EventRow process_event_4660(const xml::Element& event_data) const;
  events::EventRow process_event_4663(const xml::Element& event_data) const;
  events::EventRow process_event_4719(const xml::Element& event_data) const;
  events::EventRow process_event_4907(const xml::Element& event_data) const;

  // An event ID that the field maps do not know: for each Data item name that some map reads,
  // the column that it fills from that name, when the event has such an item; its value as
  // _get_data gives it. In the order of the table's columns.
  events::EventRow process_other_event(const xml::Element& event_data) const;

  // Every Data element below `event_data` (document order, any depth) as a JSON object keyed
  // by its Name attribute, with its own leading text exactly (an empty text is ""). A Data
  // element without a Name is keyed by the empty name "". A name that two or more elements
  // carry maps to the array of their texts, in document order; any other to its one text.
  // Names in byte order.
  std::string event_data_json(const xml::Element& event_data) const;

  // The own leading text of the first Data element below `event_data` whose Name attribute
  // equals `name`, in document order, at any depth. Nullopt when there is none or its text
  // is empty.
  std::optional<std::string> _get_data(const xml::Element& event_data, std::string_view name) const;

 private:
  events::EventRow extract(std::string_view event_id, const xml::Element& event_data) const;

  std::string data_name_;
  bool every_event_ = false;
};

// How many header columns the reader appends to an extractor's pairs.
inline constexpr std::size_t HEADER_COLUMN_COUNT = 14;

}  // namespace auditlog
