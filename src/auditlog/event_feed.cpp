// The event walk for events that another decoder reports (the records of an EVTX file).
#include "auditlog/event_stream.h"
#include "auditlog/reader.h"

namespace auditlog {

using namespace walk;

// One document whose root the feed opens itself; the events come below it.
struct EventFeed::Walk {
  Walk(std::string_view ns, const EventProcessor& processor,
       std::optional<events::Timestamp> watermark, xml::Driver& driver)
      : names(ns, processor), stream(names, processor, watermark) {
    stream.attach(driver);
    stream.keep_positions({});  // warnings logged as they come
    const char* no_attributes[] = {nullptr};
    stream.start_element("Events", no_attributes);
  }

  Names names;
  EventStream stream;
};

EventFeed::EventFeed(std::string_view ns, const EventProcessor& processor,
                     std::optional<events::Timestamp> watermark, xml::Driver& driver)
    : walk_(std::make_unique<Walk>(ns, processor, watermark, driver)) {}

EventFeed::~EventFeed() = default;

xml::Handler& EventFeed::handler() { return walk_->stream; }

void EventFeed::collect(std::vector<events::EventRow>& rows, events::Tally& tally) {
  Result& result = walk_->stream.result();
  tally += result.tally;
  result.tally = events::Tally{};
  for (auto& row : result.rows) rows.push_back(std::move(row));
  result.rows.clear();
}

}  // namespace auditlog
