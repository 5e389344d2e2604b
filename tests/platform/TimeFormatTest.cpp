/*
 * Checks conversion between milliseconds since the Unix epoch, held as a double, and UTC date-time
 * text. iso8601Milliseconds and iso8601Seconds format that value, and parseRFC3339 parses text
 * back to an optional double. Formatting floors toward negative infinity, ignores the process time
 * zone and covers years 0000 to 9999. Parsing accepts only complete RFC 3339 date-times with an
 * explicit offset.
 */
#include "platform/TimeFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tavro::platform {
namespace {

TEST(TimeFormatTest, FormatsMillisecondsAsUTCFlooringFractions) {
  const struct {
    double milliseconds;
    const char* withMilliseconds;
    const char* withSeconds;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z"},
      {-0.5, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z"},
      {1.9, "1970-01-01T00:00:00.001Z", "1970-01-01T00:00:00Z"},
      {-1000, "1969-12-31T23:59:59.000Z", "1969-12-31T23:59:59Z"},
      {-1001, "1969-12-31T23:59:58.999Z", "1969-12-31T23:59:58Z"},
      {1735787045678, "2025-01-02T03:04:05.678Z", "2025-01-02T03:04:05Z"},
      {951868799999, "2000-02-29T23:59:59.999Z", "2000-02-29T23:59:59Z"},
      {4107542400000, "2100-03-01T00:00:00.000Z", "2100-03-01T00:00:00Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59Z"},
      {-62135596800000, "0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00Z"},
      {-62135596800001, "0000-12-31T23:59:59.999Z", "0000-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.withMilliseconds);
    // Flooring matters before the epoch: -1001 ms floors to second -2 with 999 ms left, giving
    // 23:59:58.999, where truncation would give 23:59:59. Likewise -0.5 becomes -1 ms and 1.9
    // becomes 1 ms. 2100 is no leap year, so 4107542400000 lands on March 1.
    EXPECT_EQ(iso8601Milliseconds(c.milliseconds), c.withMilliseconds);
    // The seconds form drops the milliseconds after the same flooring, so it never rounds up to
    // the next second.
    EXPECT_EQ(iso8601Seconds(c.milliseconds), c.withSeconds);
  }
}

TEST(TimeFormatTest, FormattingIgnoresTheTimeZone) {
  // Whether TZ was set at all is remembered too, so the process is left as it was after the loop.
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata", "Pacific/Chatham", "XYZ+13:30"}) {
    setenv("TZ", zone, 1);
    // tzset makes the C library reread TZ, so each zone really applies during the formatting calls
    // that follow.
    tzset();
    EXPECT_EQ(iso8601Milliseconds(-1), "1969-12-31T23:59:59.999Z") << zone;
    EXPECT_EQ(iso8601Milliseconds(1735787045678), "2025-01-02T03:04:05.678Z") << zone;
  }
  if (previous) setenv("TZ", previous->c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(TimeFormatTest, ParsesRFC3339WithAndWithoutFraction) {
  const struct {
    const char* text;
    double milliseconds;
  } cases[] = {
      {"2025-01-02T03:04:05Z", 1735787045000},
      {"2025-01-02T03:04:05.678Z", 1735787045678},
      {"2025-01-02T03:04:05.6Z", 1735787045600},
      {"2025-01-02T03:04:05.6785Z", 1735787045678.5},
      {"2025-01-02t03:04:05z", 1735787045000},
      {"2025-01-02T03:04:05+00:00", 1735787045000},
      {"2025-01-02T03:04:05-00:00", 1735787045000},
      {"2025-01-02T05:04:05.678+02:00", 1735787045678},
      {"2025-01-01T22:34:05-04:30", 1735787045000},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2000-02-29T00:00:00Z", 951782400000},
      {"1970-01-01T00:00:00Z", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<double> parsed = parseRFC3339(c.text);
    ASSERT_TRUE(parsed.has_value());
    // Offsets are subtracted to reach UTC: 05:04:05.678+02:00 and 22:34:05-04:30 on the previous
    // day both land on 03:04:05 UTC. Fraction digits past the third remain a fraction of a
    // millisecond, so ".6785" gives 678.5 ms.
    EXPECT_DOUBLE_EQ(*parsed, c.milliseconds);
  }
}

TEST(TimeFormatTest, RejectsWhatIsNotAValidRFC3339DateTime) {
  for (const char* text : {"", "2025-01-02", "yesterday", "1735787045", "2025-01-02T03:04:05",
                           "2025-01-02 03:04:05Z", "2025-01-02T03:04Z", "2025-1-02T03:04:05Z",
                           "2025-01-02T03:04:05.Z", "2025-01-02T03:04:05,5Z", "2025-01-02T03:04:05+0200",
                           "2025-01-02T03:04:05+02", "2025-01-02T03:04:05ZZ", "2025-01-02T03:04:05Z ",
                           " 2025-01-02T03:04:05Z", "2025-13-01T00:00:00Z", "2025-00-01T00:00:00Z",
                           "2025-01-00T00:00:00Z", "2025-04-31T00:00:00Z", "2025-02-29T00:00:00Z",
                           "2100-02-29T00:00:00Z", "2025-01-02T24:00:00Z", "2025-01-02T23:60:00Z",
                           "2025-01-02T23:59:60Z", "2025-01-02T03:04:05+24:00", "+2025-01-02T03:04:05Z",
                           "2025-01-02T03:04:05.678"}) {
    // Rejected: missing parts, a space for T, missing seconds or offset, one-digit fields, an
    // empty or comma fraction, offsets without a colon or minutes, and surrounding text. Hour 24,
    // second 60 and offset +24:00 are refused, as is February 29 in 2025 and 2100, which are not
    // leap years.
    EXPECT_FALSE(parseRFC3339(text).has_value()) << text;
  }
}

TEST(TimeFormatTest, ParsingTheFormattedTextGivesTheSameMillisecond) {
  for (double ms : {0.0, -1.0, 1735787045678.0, 951868799999.0, -86400001.0}) {
    // -86400001 is one day and one millisecond before the epoch; it formats as
    // 1969-12-30T23:59:59.999Z and must parse back exactly.
    const std::optional<double> parsed = parseRFC3339(iso8601Milliseconds(ms));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, ms);
  }
}

}  // namespace
}  // namespace tavro::platform
