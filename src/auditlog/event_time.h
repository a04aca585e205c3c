// The time rule of audit events: reading the SystemTime attribute of an event as a UTC
// instant with microsecond precision.
#pragma once

#include <optional>
#include <string_view>

#include "common/event_row.h"

namespace date {
class time_zone;
}

namespace auditlog {

// The host's time zone, looked up at first use as the C library finds it:
// - the zone that TZ names when it is set (UTC when it is empty);
// - else the system's zone (/etc/localtime);
// - else UTC.
// Throws std::runtime_error when the zone cannot be found.
class LocalZone {
 public:
  const date::time_zone& get();

 private:
  const date::time_zone* zone_ = nullptr;
};

// Reads `text` as a time, after every "Z" has been replaced by "+00:00". The form is:
// - YYYY-MM-DD, one separator character, HH:MM:SS;
// - an optional fraction: "." or "," and one or more digits, cut to microseconds;
// - an optional offset: +HH:MM or -HH:MM.
// Without an offset the time is local to `local`. When it occurs twice, the earlier instant
// is taken. When it does not occur, the offset in force before the change is used.
//
// Nullopt when the text does not have that form, a field is out of range, or the instant is
// outside the years 1 to 9999 in UTC. Throws what LocalZone::get() throws.
std::optional<events::Timestamp> parse_event_time(std::string_view text, LocalZone& local);

}  // namespace auditlog
