#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "memory/MemoryModel.h"
#include "platform/Json.h"
#include "telemetry/TelemetryValue.h"

namespace tavro::telemetry {

using TelemetryProperties = std::map<std::string, TelemetryValue>;

// One usage event: a name of the vocabulary, the time it happened (milliseconds since 1970, with
// a fraction allowed) and its properties. A plain value, built whole; equal when names, times and
// property maps are equal (values compared as TelemetryValue does).
struct TelemetryEvent {
  std::string name;
  memory::TimePoint occurredAt = 0;
  TelemetryProperties properties;

  bool operator==(const TelemetryEvent& other) const = default;
};

// How "ts" is written; each writer and its reader agree on one.
enum class TelemetryTimeCoding {
  // A string "YYYY-MM-DDThh:mm:ssZ" in UTC, whole seconds (the fraction is dropped, flooring):
  // the spool's coding.
  iso8601,
  // A number of seconds (with fraction) since 2001-01-01T00:00:00Z: the coding of the events the
  // desktop app keeps in its user defaults.
  number,
};

// The JSON object {"event": name, "ts": time, "props": {key: bare value}}.
platform::Json toJSON(const TelemetryEvent& event, TelemetryTimeCoding coding);

// The compact JSON text of toJSON (no raw line feed: control characters in strings are escaped).
// Throws platform::JSONWriteError when a double property or the time is NaN or infinite; callers
// decide what that means (the spool drops the event, the session marker keeps its old value).
std::string encode(const TelemetryEvent& event, TelemetryTimeCoding coding);

// Reads an event object: keys in any order, unknown keys ignored. Nothing when "event", "ts" or
// "props" is missing, "event" is no string, "ts" is not in `coding` (ISO 8601: an RFC 3339
// date-time without fraction, "Z" or an offset; number: any JSON number), "props" is no object,
// or any property value is null, an array or an object. Never throws.
std::optional<TelemetryEvent> fromJSON(const platform::Json& json, TelemetryTimeCoding coding);
std::optional<TelemetryEvent> decode(std::string_view text, TelemetryTimeCoding coding);

}  // namespace tavro::telemetry
