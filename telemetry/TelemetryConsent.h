#pragma once

#include <optional>
#include <string_view>

#include "memory/MemoryModel.h"
#include "platform/ProcessEnvironment.h"
#include "platform/UserDefaults.h"

// The user's consent to usage telemetry. Telemetry is opt-out: on unless the user turned it off
// in the user defaults or the environment turns it off. Nothing here caches: every call reads the
// defaults and the environment it is given afresh, so a change takes effect from the next call.
namespace tavro::telemetry::TelemetryConsent {

inline constexpr std::string_view defaultsKey = "telemetryEnabled";
inline constexpr std::string_view uploadNotBeforeDefaultsKey = "telemetryUploadNotBefore";
inline constexpr std::string_view killSwitchEnvironmentKey = "TAVRO_TELEMETRY";

// False when `environment` holds TAVRO_TELEMETRY whose value, lower-cased (full Unicode mapping,
// no trimming), is exactly "0", "false", "no" or "off"; any other value changes nothing (the
// environment can only turn telemetry off). Otherwise, when the defaults file exists but cannot
// be read or parsed (see platform::UserDefaults), the answer is off: an opt-out it may hold
// cannot be known. Otherwise a JSON boolean stored under "telemetryEnabled" is the answer, and
// anything else there (absent, a text, a number, no file at all) counts as on. Never throws
// (should memory run out while it reads, it answers off), writes nothing; thread-safe.
bool isEnabled(const platform::UserDefaults& defaults, const platform::Environment& environment) noexcept;

// isEnabled with the standard user defaults and the current process environment, both read now.
bool isEnabled() noexcept;

// Records the user's choice: first "telemetryUploadNotBefore" := `now` as seconds since 1970 (a
// double), then "telemetryEnabled" := `enabled`, for either value, so every change of consent
// moves the earliest upload time to the moment of the change. Throws what
// platform::UserDefaults::set throws (a defaults file that cannot be read or replaced fails the
// first write, so neither key changes).
void setEnabled(bool enabled, const platform::UserDefaults& defaults, memory::TimePoint now);
// The same at the current time.
void setEnabled(bool enabled, const platform::UserDefaults& defaults);

// The earliest upload time of the last change of consent: the number stored under
// "telemetryUploadNotBefore" read as seconds since 1970; nothing when it is absent or no number.
// Never throws.
std::optional<memory::TimePoint> uploadNotBefore(const platform::UserDefaults& defaults) noexcept;

}  // namespace tavro::telemetry::TelemetryConsent
