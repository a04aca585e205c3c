// FILETIME, the 100 ns ticks since 1601-01-01 UTC in which EVTX stores times, from and to
// the text of an event's SystemTime.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "evtx_writer.h"

namespace evtx_writer {
namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the previous year, so a leap day falls at
  // the end of the year. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4
  // * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = unsigned(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + std::int64_t(doe) - 719468;
}

// A calendar date with m from 1 to 12 and d from 1.
struct Civil {
  std::int64_t y;
  unsigned m, d;
};

// The inverse of days_from_civil, over the same years that begin in March. Day 0 gives doe 135080,
// yoe 369, doy 306 and mp 10, which is January 1; the last line adds 1 to the year for January and
// February, giving 1970.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = unsigned(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {std::int64_t(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr std::int64_t TICKS_PER_SECOND = 10000000;
// Days from 1601-01-01 to 1970-01-01.
constexpr std::int64_t FILETIME_EPOCH_DAYS = 134774;

// A strict left-to-right reader of a time's text.
class TimeCursor {
 public:
  explicit TimeCursor(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ == text_.size(); }
  // Moves on only when the character matches, so callers can try alternatives one after another.
  bool take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // Takes exactly `count` digits. After a failure the position may have moved, so the caller has
  // to give up.
  bool digits(int count, int& out) {
    out = 0;
    for (int i = 0; i < count; ++i, ++pos_) {
      if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
      out = out * 10 + (text_[pos_] - '0');
    }
    return true;
  }
  // One or more digits of a fraction of a second, in 100 ns (digits beyond the 7th cut).
  bool fraction(std::int64_t& ticks) {
    // The value is filled up to seven digits: "5" gives 5000000 ticks, and "12345678" gives
    // 1234567 with the 8 read but dropped.
    ticks = 0;
    int used = 0;
    std::size_t start = pos_;
    for (; pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; ++pos_) {
      if (used < 7) {
        ticks = ticks * 10 + (text_[pos_] - '0');
        ++used;
      }
    }
    for (; used < 7; ++used) ticks *= 10;
    return pos_ > start;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::uint64_t filetime_from_unix_micros(std::int64_t micros) {
  // 11644473600 seconds lie between 1601-01-01 and 1970-01-01.
  return std::uint64_t((micros + 11644473600LL * 1000000) * 10);
}

// A zone is required, either Z or a signed hh:mm; the result is in UTC.
std::optional<std::uint64_t> filetime_from_text(std::string_view text) {
  TimeCursor in(text);
  int year, month, day, hour, minute, second;
  if (!in.digits(4, year) || !in.take('-') || !in.digits(2, month) || !in.take('-') ||
      !in.digits(2, day) || !(in.take('T') || in.take(' ')) || !in.digits(2, hour) ||
      !in.take(':') || !in.digits(2, minute) || !in.take(':') || !in.digits(2, second)) {
    return std::nullopt;
  }
  std::int64_t fraction = 0;
  if ((in.take('.') || in.take(',')) && !in.fraction(fraction)) return std::nullopt;
  int offset_minutes = 0;
  if (!in.take('Z')) {
    bool negative = in.take('-');
    int oh, om;
    if ((!negative && !in.take('+')) || !in.digits(2, oh) || !in.take(':') || !in.digits(2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below, so 12:00+02:00 becomes 10:00 UTC.
    offset_minutes = (negative ? -1 : 1) * (oh * 60 + om);
  }
  if (!in.at_end() || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::int64_t days = days_from_civil(year, unsigned(month), unsigned(day));
  Civil back = civil_from_days(days);
  // Days too large for their month show up in the round trip: 2023-02-30 comes back as 2023-03-02
  // and is refused.
  if (back.y != year || back.m != unsigned(month) || back.d != unsigned(day)) return std::nullopt;
  std::int64_t seconds = (days + FILETIME_EPOCH_DAYS) * 86400 + hour * 3600 + minute * 60 + second -
                         offset_minutes * 60;
  std::int64_t ticks = seconds * TICKS_PER_SECOND + fraction;
  const std::int64_t end =
      (days_from_civil(10000, 1, 1) + FILETIME_EPOCH_DAYS) * 86400 * TICKS_PER_SECOND;
  // The bounds apply after the zone offset, which can carry a time across either end. They keep
  // the year to the four digits that render_filetime prints.
  if (ticks < 0 || ticks >= end) return std::nullopt;
  return std::uint64_t(ticks);
}

// Seven digits of ticks and a fixed "00" make nine decimals: 116444736000000000 gives
// 1970-01-01T00:00:00.000000000Z.
std::string render_filetime(std::uint64_t filetime) {
  auto ticks = std::int64_t(filetime);
  std::int64_t seconds = ticks / TICKS_PER_SECOND;
  Civil c = civil_from_days(seconds / 86400 - FILETIME_EPOCH_DAYS);
  std::int64_t in_day = seconds % 86400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}00Z", c.y, c.m, c.d, in_day / 3600,
                     in_day / 60 % 60, in_day % 60, ticks % TICKS_PER_SECOND);
}

}  // namespace evtx_writer
