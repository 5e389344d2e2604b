/*
 * Converts between milliseconds since 1970 and ISO 8601 / RFC 3339 text with integer calendar
 * arithmetic only, so no time-zone database or process locale is consulted. Formatting floors and
 * clamps the double, splits it into whole days and a non-negative remainder, turns the days into a
 * proleptic Gregorian date with civilFromDays, and prints with snprintf. Parsing checks
 * fixed-width fields by position, validates ranges with daysInMonth, reads an optional fraction
 * and a zone, and turns the date back into days through daysFromCivil.
 */
#include "platform/TimeFormat.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tavro::platform {

namespace {

constexpr std::int64_t kMillisecondsPerDay = 86'400'000;
// Keeps the floored value inside int64 and the year arithmetic free of overflow (about ±146
// million years); nothing the system stores comes near.
constexpr double kLimitMilliseconds = 4.6e18;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Howard Hinnant's civil_from_days / days_from_civil: proleptic Gregorian, no time zone involved.
CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  // The division must floor for negative days, since C++ truncates toward zero. 146097 is the
  // number of days in one 400-year Gregorian cycle.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // mp counts months from March (0 is March, 11 is February), which is why the month maps back
  // with +3 or -9 below.
  const std::uint64_t mp = (5 * dayOfYear + 2) / 153;
  const auto day = static_cast<unsigned>(dayOfYear - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February sit at the end of the March-based year, so they belong to the next civil
  // year.
  const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Mirrors civilFromDays: in the March-based year, January and February count as part of the
  // previous year.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<std::uint64_t>(year - era * 400);
  const std::uint64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::uint64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

bool isLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned daysInMonth(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must lie between 1 and 12 to index the table; parseRFC3339 checks this before calling.
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

std::int64_t flooredMilliseconds(double milliseconds) {
  // NaN compares false against both limits, so it is caught first and formats as the epoch.
  if (std::isnan(milliseconds)) return 0;
  if (milliseconds > kLimitMilliseconds) milliseconds = kLimitMilliseconds;
  if (milliseconds < -kLimitMilliseconds) milliseconds = -kLimitMilliseconds;
  return static_cast<std::int64_t>(std::floor(milliseconds));
}

std::string format(std::int64_t milliseconds, bool withFraction) {
  std::int64_t days = milliseconds / kMillisecondsPerDay;
  std::int64_t rest = milliseconds % kMillisecondsPerDay;
  // C++ % keeps the dividend's sign. For -1 ms this gives days 0 and rest -1, which becomes day -1
  // with rest 86399999, that is 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += kMillisecondsPerDay;
    days -= 1;
  }
  const CivilDate date = civilFromDays(days);
  const auto hour = static_cast<int>(rest / 3'600'000);
  const auto minute = static_cast<int>(rest / 60'000 % 60);
  const auto second = static_cast<int>(rest / 1000 % 60);
  const auto millisecond = static_cast<int>(rest % 1000);
  char buffer[64];
  // The sign is written separately from llabs of the year so the zero padding still applies: year
  // -5 prints as "-0005".
  const char* yearFormat = date.year < 0 ? "-%04lld" : "%04lld";
  int n = std::snprintf(buffer, sizeof buffer, yearFormat, static_cast<long long>(std::llabs(date.year)));
  if (withFraction) {
    std::snprintf(buffer + n, sizeof buffer - static_cast<std::size_t>(n), "-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  date.month, date.day, hour, minute, second, millisecond);
  } else {
    std::snprintf(buffer + n, sizeof buffer - static_cast<std::size_t>(n), "-%02u-%02uT%02d:%02d:%02dZ",
                  date.month, date.day, hour, minute, second);
  }
  // The clamp keeps the year to a few more than nine digits, so the whole text fits in the 64-byte
  // buffer.
  return buffer;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`.
bool readNumber(std::string_view text, std::size_t pos, std::size_t count, unsigned& value) {
  // Refuses a field that would run past the end of the text instead of reading beyond it.
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!isDigit(text[i])) return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

}  // namespace

std::string iso8601Milliseconds(double millisecondsSince1970) {
  return format(flooredMilliseconds(millisecondsSince1970), true);
}

std::string iso8601Seconds(double millisecondsSince1970) {
  return format(flooredMilliseconds(millisecondsSince1970), false);
}

std::optional<double> parseRFC3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // "YYYY-MM-DDTHH:MM:SSZ" is the shortest accepted form at 20 characters, so the fixed positions
  // checked below are always in bounds.
  if (text.size() < 20) return std::nullopt;
  if (!readNumber(text, 0, 4, year) || text[4] != '-' || !readNumber(text, 5, 2, month) || text[7] != '-' ||
      !readNumber(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') || !readNumber(text, 11, 2, hour) ||
      text[13] != ':' || !readNumber(text, 14, 2, minute) || text[16] != ':' || !readNumber(text, 17, 2, second)) {
    return std::nullopt;
  }
  // Leap seconds (":60") are refused: the store's times have no way to hold them.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }

  std::size_t pos = 19;
  double fractionMilliseconds = 0;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < text.size() && isDigit(text[pos])) ++pos;
    if (pos == start) return std::nullopt;
    // Whole milliseconds exactly from the first three digits; any further digits as a fraction.
    const std::string_view digits = text.substr(start, pos - start);
    unsigned whole = 0;
    // Short fractions are padded with zeros: ".5" gives 500, and ".0451" gives 45, with the tail
    // adding 0.1.
    for (std::size_t i = 0; i < 3; ++i) whole = whole * 10 + (i < digits.size() ? static_cast<unsigned>(digits[i] - '0') : 0);
    fractionMilliseconds = whole;
    if (digits.size() > 3) {
      const std::string rest = "0." + std::string(digits.substr(3));
      fractionMilliseconds += std::strtod(rest.c_str(), nullptr);
    }
  }

  std::int64_t offsetMinutes = 0;
  const std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    offsetMinutes = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    unsigned offsetHour = 0, offsetMinute = 0;
    if (!readNumber(zone, 1, 2, offsetHour) || !readNumber(zone, 4, 2, offsetMinute) || offsetHour > 23 ||
        offsetMinute > 59) {
      return std::nullopt;
    }
    // A positive offset is ahead of UTC and is subtracted below, so 12:00+02:00 becomes 10:00Z.
    offsetMinutes = (zone[0] == '-' ? -1 : 1) * static_cast<std::int64_t>(offsetHour * 60 + offsetMinute);
  } else {
    return std::nullopt;
  }

  const std::int64_t days = daysFromCivil(year, month, day);
  // Whole seconds are summed in int64 so that only the fraction passes through floating point. A
  // four-digit year keeps the product far from overflow.
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
  return static_cast<double>(seconds * 1000) + fractionMilliseconds;
}

double nowMilliseconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The clock's native ticks are converted to double milliseconds, so precision below the
  // millisecond survives as a fraction.
  return std::chrono::duration<double, std::milli>(now).count();
}

}  // namespace tavro::platform
