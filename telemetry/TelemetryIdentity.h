#pragma once

#include <string>

#include "platform/BundleInfo.h"

namespace tavro::telemetry::TelemetryIdentity {

// The program's version string from a bundle's version keys: "<short> (<build>)" with both,
// either one alone when only it is present, "unknown" with neither. No trimming or check of the
// contents. Pure; never fails; thread-safe.
std::string appVersion(const platform::BundleInfo& bundle);

}  // namespace tavro::telemetry::TelemetryIdentity
