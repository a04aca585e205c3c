/*
 * Converts between microsecond counts and ISO 8601 text. Formatting rounds down rather than
 * towards zero, so that times before 1970 keep the right day and a positive fraction. parse_time()
 * works in stages: it decodes character references, checks the fixed date and time fields, then
 * reads the optional fraction and offset and combines them into UTC.
 */
#include "audit_time.h"

#include <date/date.h>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <system_error>

namespace gen {

std::string format_second(Micros us) {
  using namespace std::chrono;
  sys_time<microseconds> t{microseconds{us}};
  // For -1 the day is 1969-12-31 and the time of day 23:59:59; truncation would give 1970-01-01.
  auto day = floor<date::days>(t);
  date::year_month_day ymd{day};
  date::hh_mm_ss<seconds> tod{floor<seconds>(t - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count());
}

// C++ division truncates, so one is taken off when a remainder is left and the signs differ: -7 /
// 2 gives -3, then -4.
Micros floor_div(Micros a, Micros b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string format_time(Micros us) {
  return fmt::format("{}.{:06}Z", format_second(us), us - floor_div(us, 1'000'000) * 1'000'000);
}

std::optional<Micros> parse_time(std::string_view raw) {
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw.substr(i, 2) == "&#") {
      auto end = raw.find(';', i);
      if (end == std::string_view::npos) return std::nullopt;
      bool hex = i + 2 < raw.size() && raw[i + 2] == 'x';
      // For "&#x5A;" the digits are "5A", giving 'Z'. No digits, or stray characters among them,
      // fail the check below.
      auto digits = raw.substr(i + (hex ? 3 : 2), end - i - (hex ? 3 : 2));
      unsigned code = 0;
      auto [p, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      if (ec != std::errc{} || p != digits.data() + digits.size() || code > 0x7f) {
        return std::nullopt;
      }
      text.push_back(char(code));
      // The loop's ++i then steps past the ';'.
      i = end;
    } else {
      text.push_back(raw[i]);
    }
  }
  auto num = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    if (pos + len > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
       s = num(17, 2);
  // The numbers are tested first: once the seconds were read, the text has at least 19 characters
  // and the indexes below are in range.
  if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  date::year_month_day ymd{date::year{*y}, date::month{unsigned(*mo)}, date::day{unsigned(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  std::size_t pos = 19;
  Micros frac = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    std::size_t start = ++pos;
    // ".25" gives 2 * 100000 + 5 * 10000 = 250000; after six digits the scale is 0.
    int scale = 100000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (scale > 0) frac += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  Micros offset = 0;
  std::string_view rest = std::string_view(text).substr(pos);
  if (rest == "Z" || rest.empty()) {
  } else if (rest[0] == '+' || rest[0] == '-') {
    auto oh = num(pos + 1, 2);
    // Steps over the colon if there is one; the minutes must then end the text.
    std::size_t mpos = pos + 3 + (pos + 3 < text.size() && text[pos + 3] == ':');
    auto om = num(mpos, 2);
    if (!oh || !om || mpos + 2 != text.size()) return std::nullopt;
    offset = (Micros(*oh) * 3600 + *om * 60) * 1'000'000 * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  auto days = date::sys_days{ymd}.time_since_epoch().count();
  // Local time minus its offset is UTC: 12:00+05:30 becomes 06:30.
  return ((Micros(days) * 86400 + *h * 3600 + *mi * 60 + *s) * 1'000'000) + frac - offset;
}

Micros now_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace gen
