#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::platform {

// "yyyy-MM-ddTHH:mm:ss.SSSZ" in UTC for a time in milliseconds since 1970. Fractions of a
// millisecond are floored (so -1 ms is "1969-12-31T23:59:59.999Z"); independent of TZ.
// Years before 0 get a "-" sign; NaN formats as the epoch. Never fails; thread-safe.
std::string iso8601Milliseconds(double millisecondsSince1970);

// "yyyy-MM-ddTHH:mm:ssZ" in UTC, the seconds floored.
std::string iso8601Seconds(double millisecondsSince1970);

// Parses an RFC 3339 date-time "YYYY-MM-DDTHH:MM:SS[.fraction]<zone>" ("T" or "t"; zone "Z", "z"
// or a numeric offset "+HH:MM"/"-HH:MM", which is applied), with or without a fraction of any
// length, and returns milliseconds since 1970 (fractions beyond the millisecond kept as a
// fraction of the double). Dates and times out of range, including a leap second ":60", and any
// other text give nothing. Thread-safe.
std::optional<double> parseRFC3339(std::string_view text);

// Milliseconds since 1970 of the system clock.
double nowMilliseconds();

}  // namespace tavro::platform
