/*
 * Decides and records the user's telemetry consent from the user defaults and the process
 * environment. isEnabled checks the environment's kill switch before reading the defaults, so an
 * off value there wins even when the defaults cannot be read. setEnabled and uploadNotBefore share
 * the "telemetryUploadNotBefore" key, which is written in seconds and read back in milliseconds.
 */
#include "telemetry/TelemetryConsent.h"

#include <cmath>
#include <string>

#include "platform/TimeFormat.h"
#include "platform/UnicodeText.h"

namespace tavro::telemetry::TelemetryConsent {

bool isEnabled(const platform::UserDefaults& defaults, const platform::Environment& environment) noexcept {
  try {
    if (auto it = environment.find(std::string(killSwitchEnvironmentKey)); it != environment.end()) {
      const std::string value = platform::lowercased(it->second);
      // The value is lower-cased first, so "OFF" counts too; only these four words turn telemetry
      // off, and a value such as "1" falls through to the defaults.
      if (value == "0" || value == "false" || value == "no" || value == "off") return false;
    }
    const std::optional<platform::Json> stored = defaults.dictionaryIfReadable();
    // Nothing here means the defaults could not be read or parsed, so a stored opt-out cannot be
    // ruled out.
    if (!stored) return false;
    if (auto it = stored->find(std::string(defaultsKey)); it != stored->end() && it->is_boolean()) {
      return it->get<bool>();
    }
    return true;
  } catch (...) {
    // Only allocation can fail here. Unable to learn whether the user opted out, record nothing.
    return false;
  }
}

bool isEnabled() noexcept {
  try {
    return isEnabled(platform::UserDefaults::standard(), platform::processEnvironment());
  } catch (...) {
    return false;
  }
}

void setEnabled(bool enabled, const platform::UserDefaults& defaults, memory::TimePoint now) {
  // Written before the consent flag, so a failing write leaves both keys unchanged; milliseconds
  // become seconds, e.g. 1500 becomes 1.5.
  defaults.set(uploadNotBeforeDefaultsKey, platform::Json(now / 1000.0));
  defaults.set(defaultsKey, platform::Json(enabled));
}

void setEnabled(bool enabled, const platform::UserDefaults& defaults) {
  setEnabled(enabled, defaults, platform::nowMilliseconds());
}

std::optional<memory::TimePoint> uploadNotBefore(const platform::UserDefaults& defaults) noexcept {
  std::optional<platform::Json> stored = defaults.object(uploadNotBeforeDefaultsKey);
  if (!stored || !stored->is_number()) return std::nullopt;
  return stored->get<double>() * 1000.0;
}

}  // namespace tavro::telemetry::TelemetryConsent
