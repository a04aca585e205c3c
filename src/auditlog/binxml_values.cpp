// The rendering of binary XML's typed values, as Windows renders them in an event's XML.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "auditlog/binxml.h"
#include "auditlog/binxml_internal.h"
#include "common/utf8.h"

namespace binxml {

using namespace detail;

namespace {

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moving day 0 to 0000-03-01 puts a leap day at the end of its year, so month lengths need no
  // leap case. For z = 0 this gives 719468, era 4, year of era 369 and day 306 counted from March
  // 1, which comes out as 1970-01-01.
  z += 719468;
  // Integer division rounds toward zero, so a negative z is lowered first to get the floor. That
  // keeps doe within 0 to 146096, as the unsigned steps below need.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February, which belong to the next
  // civil year.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

}  // namespace

// An array renders its items one per element (`item` picks one; the first pass only counts
// them), or joined by ", " in an attribute value.
void Decoder::render_array(const Substitution& s, int item, bool in_attribute, std::size_t& items,
                           const Cursor& c) {
  const std::uint8_t type = s.type & std::uint8_t(~V_ARRAY);
  const std::uint8_t* p = chunk_.bytes.data() + s.at;
  // Offset, type and size together identify a split, so the same bytes read under another type get
  // ranges of their own. The chunk is not in the key, so an entry holds only for the chunk it was
  // built from.
  const std::uint64_t key = s.at | std::uint64_t(s.type) << 32 | std::uint64_t(s.size) << 40;
  auto [it, added] = arrays_.try_emplace(key);
  Ranges& ranges = it->second;
  if (added) {
    if (type == V_STRING) {
      if (s.size % 2 != 0) c.fail("a string array of an odd size");
      std::uint32_t from = 0;
      for (std::uint32_t i = 0; i + 1 < s.size; i += 2) {
        // Each NUL closes an item and is left out of its range. The 16-bit units a, NUL, b give
        // {0, 2} and {4, 6}, and a NUL after b adds no further item. Two NULs in a row give an
        // empty one.
        if (get16(p + i) == 0) {
          ranges.push_back({from, i});
          from = i + 2;
        }
      }
      if (from < s.size) ranges.push_back({from, s.size});
    } else if (std::size_t width = fixed_size(type); width != 0) {
      // With a remainder, the last range would reach past the value's end.
      if (s.size % width != 0)
        c.fail(fmt::format("an array of type 0x{:02x} of size {}", type, s.size));
      for (std::uint32_t i = 0; i < s.size; i += std::uint32_t(width)) {
        ranges.push_back({i, i + std::uint32_t(width)});
      }
    } else {
      c.fail(fmt::format("an array of type 0x{:02x}", type));
    }
  }
  if (in_attribute) {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      step(c);
      if (i > 0) put(", ");
      render_one(type, p + ranges[i].first, ranges[i].second - ranges[i].first, c);
    }
  } else if (item < 0) {
    // The counting pass only raises the count, so over several arrays it ends as the longest one's
    // length. A shorter array then writes nothing for the items it lacks.
    items = std::max(items, ranges.size());
  } else if (std::size_t(item) < ranges.size()) {
    step(c);
    render_one(type, p + ranges[item].first, ranges[item].second - ranges[item].first, c);
  }
}

void Decoder::render_one(std::uint8_t type, const std::uint8_t* p, std::size_t size,
                         const Cursor& c) {
  std::size_t width = fixed_size(type);
  // The numeric cases below read their bytes without looking at size, so a wrong size has to stop
  // here. Booleans may differ because their case scans however many bytes there are. A width of 0
  // leaves the check to the case itself.
  if (width != 0 && size != width && !(type == V_BOOL && (size == 1 || size == 2 || size == 8))) {
    c.fail(fmt::format("a value of type 0x{:02x} of {} bytes", type, size));
  }
  switch (type) {
    case V_NULL:
    case V_EVT_HANDLE:
    case V_EVT_XML:
      return;
    case V_STRING:
      if (size % 2 != 0) c.fail("a string of an odd size");
      utf16(p, size / 2);
      return;
    case V_ANSI_STRING:
      for (std::size_t i = 0; i < size && p[i] != 0; ++i) put_code_point(p[i]);  // Latin-1
      return;
    case V_INT8:
      return put_format("{}", int(std::int8_t(p[0])));
    case V_UINT8:
      return put_format("{}", unsigned(p[0]));
    case V_INT16:
      return put_format("{}", std::int16_t(get16(p)));
    case V_UINT16:
      return put_format("{}", get16(p));
    case V_INT32:
      return put_format("{}", std::int32_t(get32(p)));
    case V_UINT32:
      return put_format("{}", get32(p));
    case V_INT64:
      return put_format("{}", std::int64_t(get64(p)));
    case V_UINT64:
      return put_format("{}", get64(p));
    case V_REAL32: {
      float f;
      // The value can start at any byte offset, so it is copied rather than read through a float
      // pointer.
      std::memcpy(&f, p, 4);
      return put_format("{}", f);
    }
    case V_REAL64: {
      double d;
      std::memcpy(&d, p, 8);
      return put_format("{}", d);
    }
    case V_BOOL: {
      bool set = std::any_of(p, p + size, [](std::uint8_t b) { return b != 0; });
      return put(set ? "true" : "false");
    }
    case V_BINARY:
      for (std::size_t i = 0; i < size; ++i) put_format("{:02X}", p[i]);
      return;
    case V_GUID:
      return put_format(
          "{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", get32(p),
          get16(p + 4), get16(p + 6), p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
    case V_SIZE:
      if (size == 4) return put_format("0x{:x}", get32(p));
      if (size == 8) return put_format("0x{:x}", get64(p));
      c.fail(fmt::format("a size value of {} bytes", size));
    case V_FILETIME:
      return put_filetime(get64(p));
    case V_SYSTEMTIME:
      // The 16-bit field at offset 4 is the day of the week and is passed over. Milliseconds have
      // three digits, and six zeros fill the fraction up to nine, as in put_filetime.
      return put_format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}000000Z", get16(p), get16(p + 2),
                        get16(p + 6), get16(p + 8), get16(p + 10), get16(p + 12), get16(p + 14));
    case V_SID:
      // The first test guards the read of p[1], the subauthority count. Five subauthorities need 8
      // + 5 * 4 = 28 bytes.
      if (size < 8 || size != 8 + std::size_t(p[1]) * 4) c.fail("a SID of the wrong size");
      return put_sid(p);
    case V_HEX_INT32:
      return put_format("0x{:x}", get32(p));
    case V_HEX_INT64:
      return put_format("0x{:x}", get64(p));
    default:
      c.fail(fmt::format("a value of the unknown type 0x{:02x}", type));
  }
}

// A FILETIME (100 ns ticks since 1601-01-01) as Windows renders it: UTC, seven digits of the
// second and two zeros.
void Decoder::put_filetime(std::uint64_t ticks) {
  constexpr std::uint64_t TICKS_PER_DAY = 864'000'000'000;
  std::int64_t y;
  unsigned m, d;
  // 134774 days lie between 1601-01-01 and 1970-01-01. The cast comes before the subtraction so
  // that earlier dates go negative: 0 ticks give day -134774, which is 1601-01-01.
  civil_from_days(std::int64_t(ticks / TICKS_PER_DAY) - 134'774, y, m, d);
  std::uint64_t in_day = ticks % TICKS_PER_DAY;
  std::uint64_t seconds = in_day / 10'000'000;
  put_format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}00Z", y, m, d, seconds / 3600,
             seconds / 60 % 60, seconds % 60, in_day % 10'000'000);
}

// A SID (its size checked) as S-revision-authority-subauthorities. An authority beyond 32
// bits is written in hex, as Windows writes it.
void Decoder::put_sid(const std::uint8_t* p) {
  std::uint64_t authority = 0;
  // The six authority bytes are stored highest first, so 0, 0, 0, 0, 0, 5 gives 5.
  for (int i = 2; i < 8; ++i) authority = authority << 8 | p[i];
  if (authority >> 32 != 0) {
    put_format("S-{}-0x{:012X}", unsigned(p[0]), authority);
  } else {
    put_format("S-{}-{}", unsigned(p[0]), authority);
  }
  for (std::size_t i = 0; i < p[1]; ++i) put_format("-{}", get32(p + 8 + 4 * i));
}

// UTF-16LE to UTF-8; a NUL ends the string, as Windows' strings end.
void Decoder::utf16(const std::uint8_t* p, std::size_t units) {
  utf8::append_utf16le(p, units, arena_, findings_.replaced_surrogates);
}

void Decoder::put_code_point(char32_t cp) { utf8::append(cp, arena_); }

}  // namespace binxml
