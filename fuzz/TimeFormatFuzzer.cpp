// The RFC 3339 reader against a reference built on std::chrono's civil calendar: both accept the
// same texts ("YYYY-MM-DDTHH:MM:SS[.digits](Z|±HH:MM)", T and Z in either case, a real date, no
// leap second, offsets up to 23:59) and give the same instant. When the text is exact to the
// millisecond, the millisecond formatter writes that instant as the reference's UTC text.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "platform/TimeFormat.h"

namespace {

using tavro::fuzz::require;

struct Reference {
  std::int64_t wholeMilliseconds;  // UTC, the fraction's first three digits included
  double beyondMilliseconds;       // the fraction's further digits, as a fraction of a millisecond
  bool exactToMillisecond;
};

std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<Reference> reference(std::string_view text) {
  using namespace std::chrono;
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  std::size_t pos = 19;
  std::string fraction;
  if (pos < text.size() && text[pos] == '.') {
    while (++pos < text.size() && text[pos] >= '0' && text[pos] <= '9') fraction += text[pos];
    if (fraction.empty()) return std::nullopt;
  }
  const std::string_view zone = text.substr(pos);
  minutes offset{0};
  if (zone != "Z" && zone != "z") {
    const auto zoneHour = digits(zone, 1, 2), zoneMinute = digits(zone, 4, 2);
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !zoneHour || !zoneMinute ||
        *zoneHour > 23 || *zoneMinute > 59) {
      return std::nullopt;
    }
    offset = minutes((zone[0] == '-' ? -1 : 1) * (*zoneHour * 60 + *zoneMinute));
  }

  const std::string firstThree = (fraction + "000").substr(0, 3);
  const auto local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) +
                     milliseconds(std::stoi(firstThree));
  const double beyond = fraction.size() > 3 ? std::strtod(("0." + fraction.substr(3)).c_str(), nullptr) : 0;
  return Reference{(local - offset).time_since_epoch().count(), beyond,
                   fraction.find_first_not_of('0', 3) == std::string::npos};
}

std::string utcText(std::int64_t milliseconds) {
  using namespace std::chrono;
  const sys_time<std::chrono::milliseconds> instant{std::chrono::milliseconds(milliseconds)};
  const sys_days day = floor<days>(instant);
  const year_month_day date(day);
  const hh_mm_ss time(instant - day);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tavro::fuzz::asText(data, size);
  const std::optional<double> parsed = tavro::platform::parseRFC3339(text);
  const std::optional<Reference> expected = text.size() >= 20 ? reference(text) : std::nullopt;
  require(parsed.has_value() == expected.has_value(), "parseRFC3339 accepts what the reference refuses or back");
  if (!parsed) return 0;

  const double exact = static_cast<double>(expected->wholeMilliseconds) + expected->beyondMilliseconds;
  require(std::isfinite(*parsed) &&
              std::fabs(*parsed - exact) <= std::fabs(exact) * 4 * std::numeric_limits<double>::epsilon(),
          "parseRFC3339 gives another instant than the reference");
  // The formatter writes years 0 to 9999 with four digits, as the reference does; an offset can
  // carry year 0 into year -1, which only the formatter writes.
  if (expected->exactToMillisecond && expected->wholeMilliseconds >= -62167219200000) {
    require(tavro::platform::iso8601Milliseconds(*parsed) == utcText(expected->wholeMilliseconds),
            "the millisecond formatter does not write the parsed instant");
  }
  return 0;
}
