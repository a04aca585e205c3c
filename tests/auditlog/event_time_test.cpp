#include "auditlog/event_time.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/support.h"

using auditlog::LocalZone;
using auditlog::parse_event_time;
using testing_support::ScopedEnv;

namespace {

// "YYYY-MM-DD HH:MM:SS.ffffff+00" of the parsed instant, or "none".
std::string utc(std::string_view text) {
  LocalZone zone;
  auto t = parse_event_time(text, zone);
  return t ? events::format_timestamp(*t) : "none";
}

}  // namespace

TEST(EventTime, ReadsTheIsoFormsOfTheTimeRule) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"2026-02-09T20:32:20.359509000Z", "2026-02-09 20:32:20.359509+00"},
      {"2026-02-09T20:32:20.359509999Z", "2026-02-09 20:32:20.359509+00"},  // cut, not rounded
      {"2026-02-09T20:32:20.1234567890123Z", "2026-02-09 20:32:20.123456+00"},
      {"2026-02-09T20:32:20,5Z", "2026-02-09 20:32:20.500000+00"},
      {"2026-02-09T20:32:20Z", "2026-02-09 20:32:20.000000+00"},
      {"2026-02-09T20:32:20+02:00", "2026-02-09 18:32:20.000000+00"},
      {"2026-02-09T20:32:20.000001-05:30", "2026-02-10 02:02:20.000001+00"},
      {"2026-02-09 20:32:20Z", "2026-02-09 20:32:20.000000+00"},  // any one separator
      {"2026-02-09\xC3\xA9" "20:32:20Z", "2026-02-09 20:32:20.000000+00"},
      {"2024-02-29T00:00:00Z", "2024-02-29 00:00:00.000000+00"},
      {"0001-01-01T00:00:00Z", "0001-01-01 00:00:00.000000+00"},
      {"9999-12-31T23:59:59.999999Z", "9999-12-31 23:59:59.999999+00"},
      // Local time of the host (TZ): winter +01:00, summer +02:00.
      {"2026-02-09T20:32:20", "2026-02-09 19:32:20.000000+00"},
      {"2026-07-01T12:00:00.25", "2026-07-01 10:00:00.250000+00"},
      // Clocks set back at 03:00 CEST on 2024-10-27: 02:30 occurs twice; the first counts.
      {"2024-10-27T02:30:00", "2024-10-27 00:30:00.000000+00"},
      {"2024-10-27T03:00:00", "2024-10-27 02:00:00.000000+00"},
      // Clocks set forward at 02:00 CET on 2024-03-31: 02:30 does not occur; +01:00 applies.
      {"2024-03-31T02:30:00", "2024-03-31 01:30:00.000000+00"},
      {"2024-03-31T01:59:59.999999", "2024-03-31 00:59:59.999999+00"},
      {"2024-03-31T03:00:00", "2024-03-31 01:00:00.000000+00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utc(c.text), c.want);
  }
}

TEST(EventTime, RejectsOtherFormsAndFieldsOutOfRange) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  const char* cases[] = {
      "",
      "2026-13-01T00:00:00Z",      // month 13
      "2026-00-01T00:00:00Z",
      "2026-02-30T00:00:00Z",
      "2025-02-29T00:00:00Z",      // not a leap year
      "0000-01-01T00:00:00Z",
      "2026-02-09T24:00:00Z",
      "2026-02-09T23:60:00Z",
      "2026-02-09T23:59:60Z",      // no leap seconds
      "2026-02-09T20:32Z",         // seconds required
      "2026-02-09",
      "2026-2-09T20:32:20Z",
      "2026-02-09T20:32:20.Z",     // a fraction needs digits
      "2026-02-09T20:32:20ZZ",     // every Z is replaced: two offsets
      "2026-02-09TT20:32:20Z",     // one separator only
      "2026-02-09T20:32:20+0200",
      "2026-02-09T20:32:20+24:00",
      "2026-02-09T20:32:20+02:60",
      "2026-02-09T20:32:20z",
      " 2026-02-09T20:32:20Z",
      "2026-02-09T20:32:20Z ",
      "2026-02-09T20:32:20+02:00Z",
      "\xD9\xA2" "026-02-09T20:32:20Z",  // only ASCII digits
      // Outside the years 1 to 9999 once in UTC.
      "0001-01-01T00:30:00+01:00",
      "9999-12-31T23:30:00-01:00",
      "0001-01-01T00:30:00",       // Berlin is ahead of UTC
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(utc(text), "none");
  }
}

TEST(EventTime, LocalTimeFollowsTzAndFailsForAnUnknownZone) {
  {
    ScopedEnv tz("TZ", ":America/New_York");
    EXPECT_EQ(utc("2026-02-09T20:32:20"), "2026-02-10 01:32:20.000000+00");
  }
  {
    ScopedEnv tz("TZ", "Nowhere/Atlantis");
    EXPECT_EQ(utc("2026-02-09T20:32:20Z"), "2026-02-09 20:32:20.000000+00");  // not needed
    LocalZone zone;
    EXPECT_THROW(parse_event_time("2026-02-09T20:32:20", zone), std::runtime_error);
  }
}
