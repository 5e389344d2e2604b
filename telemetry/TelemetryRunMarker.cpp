/*
 * Tracks in the user defaults whether the desktop app's previous run ended cleanly. beginRun reads
 * and sets the flag in one update, and endRun clears it.
 */
#include "telemetry/TelemetryRunMarker.h"

#include <string>

namespace tavro::telemetry::TelemetryRunMarker {

TelemetryProjection::PreviousExit beginRun(const platform::UserDefaults& defaults) {
  using TelemetryProjection::PreviousExit;
  PreviousExit previous = PreviousExit::unknown;
  defaults.update([&](platform::Json& dictionary) {
    const std::string key(defaultsKey);
    if (const auto it = dictionary.find(key); it != dictionary.end()) {
      // Read as the platform reads a boolean: true, or any non-zero number.
      const bool inProgress = it->is_boolean() ? it->get<bool>() : it->is_number() && it->get<double>() != 0;
      previous = inProgress ? PreviousExit::unclean : PreviousExit::clean;
    }
    dictionary[key] = true;
  });
  return previous;
}

void endRun(const platform::UserDefaults& defaults) { defaults.set(defaultsKey, platform::Json(false)); }

}  // namespace tavro::telemetry::TelemetryRunMarker
