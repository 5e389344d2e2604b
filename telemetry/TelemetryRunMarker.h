#pragma once

#include <string_view>

#include "platform/UserDefaults.h"
#include "telemetry/TelemetryVocabulary.h"

// Whether the desktop app's previous run ended cleanly: a flag in the user defaults that is true
// while a run is in progress. A run that crashes leaves it true behind. Writes throw what
// platform::UserDefaults::update throws.
namespace tavro::telemetry::TelemetryRunMarker {

inline constexpr std::string_view defaultsKey = "telemetryRunInProgress";

// How the previous run ended (unknown when the flag was never stored, unclean when it is still
// set, clean otherwise), then marks this run as in progress; one atomic read-modify-write.
TelemetryProjection::PreviousExit beginRun(const platform::UserDefaults& defaults);

// Marks a clean end of this run.
void endRun(const platform::UserDefaults& defaults);

}  // namespace tavro::telemetry::TelemetryRunMarker
