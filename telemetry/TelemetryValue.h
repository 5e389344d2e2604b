#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/Json.h"

namespace tavro::telemetry {

// One property value of a telemetry event: exactly one of a 64-bit integer, a double, a boolean
// or a label (text). Its JSON form is the bare value. An immutable value; share it freely.
//
// Equality: same case and equal payloads, doubles compared numerically (0.0 == -0.0; NaN equals
// nothing, itself included); an integer never equals a double.
class TelemetryValue {
 public:
  // In this order; the ordinal is what hashing feeds first.
  enum class Kind { integer, number, boolean, label };

  static TelemetryValue integer(std::int64_t value) { return TelemetryValue(std::in_place_index<0>, value); }
  static TelemetryValue number(double value) { return TelemetryValue(std::in_place_index<1>, value); }
  static TelemetryValue boolean(bool value) { return TelemetryValue(std::in_place_index<2>, value); }
  static TelemetryValue label(std::string text) { return TelemetryValue(std::in_place_index<3>, std::move(text)); }

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  // The payload when the value is of that kind, else nothing (no conversion between kinds).
  std::optional<std::int64_t> integerValue() const;
  std::optional<double> numberValue() const;
  std::optional<bool> booleanValue() const;
  const std::string* labelText() const { return std::get_if<3>(&storage_); }

  bool operator==(const TelemetryValue& other) const = default;

  // The bare JSON value. A non-finite double is kept as it is; the JSON writer refuses it.
  platform::Json toJSON() const;
  // Tries, in this order: a boolean (true/false only), a number that is a JSON integer fitting
  // 64 bits, any other number (a double), a string (a label). Nothing for null, arrays and
  // objects.
  static std::optional<TelemetryValue> fromJSON(const platform::Json& json);

 private:
  using Storage = std::variant<std::int64_t, double, bool, std::string>;
  // Built in place: a temporary variant moved into the member trips GCC 12's
  // -Wmaybe-uninitialized in sanitizer builds.
  template <std::size_t Index, class Payload>
  TelemetryValue(std::in_place_index_t<Index> index, Payload&& payload)
      : storage_(index, std::forward<Payload>(payload)) {}

  Storage storage_;
};

}  // namespace tavro::telemetry

// Hashing agrees with equality: the kind's ordinal first, then the payload, with 0.0 and -0.0
// hashing alike.
template <>
struct std::hash<tavro::telemetry::TelemetryValue> {
  std::size_t operator()(const tavro::telemetry::TelemetryValue& value) const noexcept;
};
