// An event row: the ordered (column, value) pairs of one audit event, as the reader builds
// them and the store inserts them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace events {

// A UTC instant with microsecond precision.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// Null, text, or (for time_created only) a UTC instant.
using Value = std::variant<std::monostate, std::string, Timestamp>;

struct Field {
  std::string_view column;  // always one of the fixed column names (static storage)
  Value value;
};

using EventRow = std::vector<Field>;

// "YYYY-MM-DD HH:MM:SS.ffffff+00" — a form PostgreSQL reads exactly for timestamptz and
// timestamp columns.
std::string format_timestamp(Timestamp t);

// "YYYY-MM-DD HH:MM:SS" (no fraction, no zone), as the log lines give an event time.
std::string format_seconds(Timestamp t);

// The value of the column `name` in `row`, or nullptr when the row has no such column.
const Value* find(const EventRow& row, std::string_view name);

}  // namespace events
