/*
 * Reads a TelemetryValue's payload by variant index, converts it to and from its bare JSON form,
 * and hashes it. The index order 0 to 3 (integer, double, boolean, label) matches Kind, so kind()
 * and the typed getters agree.
 */
#include "telemetry/TelemetryValue.h"

#include <functional>

namespace tavro::telemetry {

std::optional<std::int64_t> TelemetryValue::integerValue() const {
  if (const auto* value = std::get_if<0>(&storage_)) return *value;
  return std::nullopt;
}

std::optional<double> TelemetryValue::numberValue() const {
  if (const auto* value = std::get_if<1>(&storage_)) return *value;
  return std::nullopt;
}

std::optional<bool> TelemetryValue::booleanValue() const {
  if (const auto* value = std::get_if<2>(&storage_)) return *value;
  return std::nullopt;
}

platform::Json TelemetryValue::toJSON() const {
  // Each alternative becomes a JSON value of its own type, so a label is written as a JSON string
  // and an integer stays an integer.
  return std::visit([](const auto& payload) { return platform::Json(payload); }, storage_);
}

std::optional<TelemetryValue> TelemetryValue::fromJSON(const platform::Json& json) {
  if (json.is_boolean()) return boolean(json.get<bool>());
  // A value that platform::isInt64 accepts becomes an integer before the broader is_number test
  // can turn it into a double.
  if (platform::isInt64(json)) return integer(json.get<std::int64_t>());
  if (json.is_number()) return number(json.get<double>());
  if (json.is_string()) return label(json.get<std::string>());
  return std::nullopt;
}

}  // namespace tavro::telemetry

std::size_t std::hash<tavro::telemetry::TelemetryValue>::operator()(
    const tavro::telemetry::TelemetryValue& value) const noexcept {
  using tavro::telemetry::TelemetryValue;
  std::size_t payload = 0;
  switch (value.kind()) {
    case TelemetryValue::Kind::integer: payload = std::hash<std::int64_t>{}(*value.integerValue()); break;
    case TelemetryValue::Kind::number: {
      const double number = *value.numberValue();
      // 0.0 == -0.0 is true, so both are hashed as 0.0, just as equality treats them alike.
      payload = std::hash<double>{}(number == 0.0 ? 0.0 : number);
      break;
    }
    case TelemetryValue::Kind::boolean: payload = std::hash<bool>{}(*value.booleanValue()); break;
    case TelemetryValue::Kind::label: payload = std::hash<std::string>{}(*value.labelText()); break;
  }
  const std::size_t ordinal = static_cast<std::size_t>(value.kind());
  // Mixes the kind's ordinal with the payload hash through a fixed constant and shifts, so the
  // kind affects the result as well as the payload.
  return ordinal * 0x9E3779B97F4A7C15ull ^ (payload + 0x9E3779B97F4A7C15ull + (ordinal << 6) + (ordinal >> 2));
}
