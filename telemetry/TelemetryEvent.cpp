/*
 * Converts telemetry events to and from JSON objects and compact text in either time coding.
 * toJSON and encode build the {"event", "ts", "props"} object, and fromJSON and decode undo it.
 * The private timeJSON and timeFrom are the only places where the coding matters; they invert each
 * other up to the rounding of the ts value.
 */
#include "telemetry/TelemetryEvent.h"

#include <cmath>

#include "platform/TimeFormat.h"

namespace tavro::telemetry {

namespace {

// 2001-01-01T00:00:00Z in milliseconds since 1970.
constexpr double kReferenceDateMilliseconds = 978'307'200'000.0;

platform::Json timeJSON(memory::TimePoint time, TelemetryTimeCoding coding) {
  if (coding == TelemetryTimeCoding::number) {
    // Subtracting first keeps whole milliseconds exact before the one rounding division.
    return platform::Json((time - kReferenceDateMilliseconds) / 1000.0);
  }
  // A time with no date would otherwise be written as the epoch.
  if (!std::isfinite(time)) throw platform::JSONWriteError("A telemetry event's time must be finite.");
  return platform::Json(platform::iso8601Seconds(time));
}

std::optional<memory::TimePoint> timeFrom(const platform::Json& json, TelemetryTimeCoding coding) {
  if (coding == TelemetryTimeCoding::number) {
    if (!json.is_number()) return std::nullopt;
    // This inverts the number coding: a ts of 2.5 becomes 2500 milliseconds past the reference
    // date.
    return json.get<double>() * 1000.0 + kReferenceDateMilliseconds;
  }
  if (!json.is_string()) return std::nullopt;
  const std::string& text = json.get_ref<const std::string&>();
  // Whole seconds only: the spool never writes a fraction.
  if (text.find('.') != std::string::npos) return std::nullopt;
  // The writer floors to whole seconds, so a round trip through this coding loses the event's
  // sub-second part.
  return platform::parseRFC3339(text);
}

}  // namespace

platform::Json toJSON(const TelemetryEvent& event, TelemetryTimeCoding coding) {
  platform::Json props = platform::Json::object();
  for (const auto& [key, value] : event.properties) props[key] = value.toJSON();
  return platform::Json{{"event", event.name}, {"ts", timeJSON(event.occurredAt, coding)}, {"props", std::move(props)}};
}

std::string encode(const TelemetryEvent& event, TelemetryTimeCoding coding) {
  return platform::writeJSON(toJSON(event, coding));
}

std::optional<TelemetryEvent> fromJSON(const platform::Json& json, TelemetryTimeCoding coding) {
  if (!json.is_object()) return std::nullopt;
  const auto name = json.find("event");
  const auto time = json.find("ts");
  const auto props = json.find("props");
  if (name == json.end() || time == json.end() || props == json.end()) return std::nullopt;
  if (!name->is_string() || !props->is_object()) return std::nullopt;
  // A ts in the other coding fails here, e.g. a number when ISO 8601 is expected.
  std::optional<memory::TimePoint> occurredAt = timeFrom(*time, coding);
  if (!occurredAt) return std::nullopt;
  TelemetryEvent event{name->get<std::string>(), *occurredAt, {}};
  for (const auto& [key, value] : props->items()) {
    std::optional<TelemetryValue> decoded = TelemetryValue::fromJSON(value);
    // A single undecodable property rejects the whole event; the bad key is not just dropped.
    if (!decoded) return std::nullopt;
    event.properties.emplace(key, std::move(*decoded));
  }
  return event;
}

std::optional<TelemetryEvent> decode(std::string_view text, TelemetryTimeCoding coding) {
  // Text that is not JSON yields nothing, the same as a malformed event object.
  std::optional<platform::Json> json = platform::parseJSON(text);
  if (!json) return std::nullopt;
  return fromJSON(*json, coding);
}

}  // namespace tavro::telemetry
