/*
 * Turns the time text of an audit event into a UTC timestamp. parse_event_time rewrites each "Z"
 * as a numeric offset, then moves a Cursor over the text once; the first mismatch ends the parse
 * with nullopt. Range checks follow, and the offset is subtracted to reach UTC. LocalZone is
 * consulted only for text without an offset, so text that carries one never causes a zone lookup.
 */
#include "auditlog/event_time.h"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace auditlog {

namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A strict left-to-right reader of the time text.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  bool digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  // Exactly `count` ASCII digits.
  bool number(int count, int& out) {
    // On failure the digits already read stay consumed and `out` holds a partial value, so callers
    // must give up rather than retry.
    out = 0;
    for (int i = 0; i < count; ++i) {
      if (!digit()) return false;
      out = out * 10 + (text_[pos_++] - '0');
    }
    return true;
  }
  // One character of any kind; the text is UTF-8, so a character may take several bytes.
  bool any_character() {
    if (at_end()) return false;
    auto lead = static_cast<unsigned char>(text_[pos_]);
    // The lead byte gives the length: 0xE2 means 3 bytes. A continuation byte (0x80 to 0xBF)
    // cannot start a character and gives 0, which is refused.
    std::size_t size = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (size == 0 || pos_ + size > text_.size()) return false;
    for (std::size_t i = 1; i < size; ++i) {
      if ((static_cast<unsigned char>(text_[pos_ + i]) & 0xC0) != 0x80) return false;
    }
    pos_ += size;
    return true;
  }
  // The digits of a fraction of a second, of any length, cut (not rounded) to microseconds.
  bool fraction(microseconds& out) {
    if (!digit()) return false;
    long value = 0;
    int used = 0;
    // Digits after the sixth are consumed but not added, so "1234567" gives 123456 and `value`
    // cannot overflow however long the fraction is.
    for (; digit(); ++pos_) {
      if (used < 6) {
        value = value * 10 + (text_[pos_] - '0');
        ++used;
      }
    }
    // Scales short fractions up: "5" becomes 500000 microseconds.
    for (; used < 6; ++used) value *= 10;
    out = microseconds(value);
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

const date::time_zone& LocalZone::get() {
  // A found zone is kept, so later changes to TZ have no effect. If the lookup throws, zone_ stays
  // null and the next call tries again.
  if (zone_ == nullptr) {
    // The C library reads TZ before the system's setting; so does this.
    const char* tz = std::getenv("TZ");
    if (tz != nullptr && *tz != '\0') {
      std::string_view name(tz);
      if (name.front() == ':') name.remove_prefix(1);
      constexpr std::string_view ZONEINFO = "/usr/share/zoneinfo/";
      // Both ":Europe/Paris" and "/usr/share/zoneinfo/Europe/Paris" end up as "Europe/Paris", the
      // form locate_zone expects.
      if (name.substr(0, ZONEINFO.size()) == ZONEINFO) name.remove_prefix(ZONEINFO.size());
      zone_ = date::locate_zone(name);
    } else {
      zone_ = date::current_zone();
    }
  }
  return *zone_;
}

std::optional<events::Timestamp> parse_event_time(std::string_view raw, LocalZone& local) {
  std::string replaced;
  std::string_view text = raw;
  if (raw.find('Z') != std::string_view::npos) {
    for (char c : raw) {
      if (c == 'Z') {
        replaced += "+00:00";
      } else {
        replaced += c;
      }
    }
    // `text` is only a view, so `replaced` must outlive the parsing.
    text = replaced;
  }

  Cursor in(text);
  int year, month, day, hour, minute, second;
  if (!in.number(4, year) || !in.take('-') || !in.number(2, month) || !in.take('-') ||
      !in.number(2, day) || !in.any_character() || !in.number(2, hour) || !in.take(':') ||
      !in.number(2, minute) || !in.take(':') || !in.number(2, second)) {
    return std::nullopt;
  }
  microseconds fraction{0};
  if ((in.take('.') || in.take(',')) && !in.fraction(fraction)) return std::nullopt;
  std::optional<minutes> offset;
  if (in.peek('+') || in.peek('-')) {
    bool negative = in.peek('-');
    in.take(negative ? '-' : '+');
    int offset_hours, offset_minutes;
    if (!in.number(2, offset_hours) || !in.take(':') || !in.number(2, offset_minutes) ||
        offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    // "+05:30" gives 330 minutes, so 12:00 at that offset is 06:30 UTC.
    offset = minutes(offset_hours * 60 + offset_minutes);
    if (negative) *offset = -*offset;
  }
  if (!in.at_end()) return std::nullopt;

  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  // ok() refuses dates such as 30 February. Second 60 is refused too.
  if (year < 1 || !ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  auto local_time = date::local_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
  events::Timestamp utc;
  if (offset) {
    utc = events::Timestamp{local_time.time_since_epoch() - *offset + fraction};
  } else {
    // `first` is the earlier of two occurrences, and in a gap the period before the change.
    date::local_info info = local.get().get_info(local_time);
    utc = events::Timestamp{local_time.time_since_epoch() - info.first.offset + fraction};
  }
  // Checked again after the shift: 0001-01-01T00:00:00+01:00 falls in year 0. Flooring keeps
  // instants before 1970 on their own day.
  auto utc_year = date::year_month_day{std::chrono::floor<date::days>(utc)}.year();
  if (utc_year < date::year{1} || utc_year > date::year{9999}) return std::nullopt;
  return utc;
}

}  // namespace auditlog
