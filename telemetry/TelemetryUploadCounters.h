#pragma once

#include <cstdint>
#include <string_view>

#include "platform/UserDefaults.h"

// Counts of the desktop app's telemetry uploads that were dropped or failed, accumulated in the
// user defaults until the app reports them. Each operation is one atomic read-modify-write of
// the defaults; a failed write throws what platform::UserDefaults::update throws and changes
// nothing.
namespace tavro::telemetry::TelemetryUploadCounters {

inline constexpr std::string_view droppedDefaultsKey = "telemetryUploadsDropped";
inline constexpr std::string_view failedDefaultsKey = "telemetryUploadsFailed";

struct Counts {
  std::int64_t dropped = 0;
  std::int64_t failed = 0;

  bool operator==(const Counts& other) const = default;
};

// Adds each amount above 0 to its stored count (0 when absent or not a number); an amount of 0
// or less leaves its key untouched. A sum beyond the 64-bit range stays at the largest value.
void add(std::int64_t dropped, std::int64_t failed, const platform::UserDefaults& defaults);

// Returns both counts (0 when absent or not a number) and removes both keys.
Counts take(const platform::UserDefaults& defaults);

}  // namespace tavro::telemetry::TelemetryUploadCounters
