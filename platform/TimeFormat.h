#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::platform {

// "yyyy-MM-ddTHH:mm:ss.SSSZ" in UTC for a time in milliseconds since 1970. Fractions of a
// millisecond are floored (so -1 ms is "1969-12-31T23:59:59.999Z"); independent of TZ.
std::string iso8601Milliseconds(double millisecondsSince1970);

// "yyyy-MM-ddTHH:mm:ssZ" in UTC, the seconds floored.
std::string iso8601Seconds(double millisecondsSince1970);

// Parses an RFC 3339 UTC timestamp ("Z" or "z" zone, or "+00:00"), with or without a fraction
// of any length, and returns milliseconds since 1970 (fractions beyond the millisecond kept as a
// fraction of the double). Returns nothing for any other text.
std::optional<double> parseRFC3339(std::string_view text);

// Milliseconds since 1970 of the system clock.
double nowMilliseconds();

}  // namespace tavro::platform
