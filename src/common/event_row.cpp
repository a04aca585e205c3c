/*
 * Formats UTC instants for the database and the log, and finds a row's value by column name.
 */
#include "common/event_row.h"

#include <date/date.h>
#include <fmt/format.h>

namespace events {

std::string format_timestamp(Timestamp t) {
  // Rounds down, so instants before 1970 work too: one microsecond before it gives 1969-12-31
  // 23:59:59.999999.
  auto day = std::chrono::floor<date::days>(t);
  date::year_month_day ymd{day};
  date::hh_mm_ss<std::chrono::microseconds> tod{t - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

std::string format_seconds(Timestamp t) {
  return date::format("%Y-%m-%d %H:%M:%S", std::chrono::floor<std::chrono::seconds>(t));
}

const Value* find(const EventRow& row, std::string_view name) {
  for (const auto& f : row) {
    // Points into `row`; a change to the row's vector can invalidate it.
    if (f.column == name) return &f.value;
  }
  return nullptr;
}

}  // namespace events
