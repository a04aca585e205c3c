// Event times of gen-auditlog: microseconds since the epoch, UTC, and their ISO 8601 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gen {

using Micros = std::int64_t;

// The last microsecond of the year 9999: later times have no four-digit year.
inline constexpr Micros LATEST_TIME = 253402300799999999;

// "YYYY-MM-DDTHH:MM:SS" of the second holding `us`.
std::string format_second(Micros us);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::string format_time(Micros us);

// `a` divided by `b` (> 0), rounded down.
Micros floor_div(Micros a, Micros b);

// Reads YYYY-MM-DD[T ]HH:MM:SS[.fraction][Z|+HH:MM|-HH:MM|+HHMM]; no offset means UTC.
// Digits after the sixth of the fraction are dropped. Character references such as &#x5A;
// (which a tricky event may use inside SystemTime) are decoded first. nullopt for any other
// text.
std::optional<Micros> parse_time(std::string_view raw);

Micros now_micros();

}  // namespace gen
