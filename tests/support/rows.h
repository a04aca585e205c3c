// Event rows as the reader builds them, for the store's tests and benchmarks: a file access,
// a logon and a policy change, each with the fourteen header columns.
#pragma once

#include <string>
#include <string_view>

#include "common/event_row.h"

namespace testing_support {

// The UTC instant of a calendar date and time.
events::Timestamp utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0);

// Appends the fourteen header columns that every row ends with.
void add_header(events::EventRow& row, const char* event_id, events::Timestamp t);

// A file access (4663) on `object_name`.
events::EventRow access_row(const std::string& object_name, events::Timestamp t);

// A logon (4624) of `user`.
events::EventRow logon_row(const std::string& user, events::Timestamp t);

// An audit policy change (4719) from `port`.
events::EventRow policy_row(const std::string& port, events::Timestamp t);

// Sets the value of the column `column`, which the row must have.
void set(events::EventRow& row, std::string_view column, events::Value value);

}  // namespace testing_support
