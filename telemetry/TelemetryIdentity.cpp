#include "telemetry/TelemetryIdentity.h"

namespace tavro::telemetry::TelemetryIdentity {

std::string appVersion(const platform::BundleInfo& bundle) {
  const bool hasShort = !bundle.shortVersion.empty();
  const bool hasBuild = !bundle.buildNumber.empty();
  if (hasShort && hasBuild) {
    return bundle.shortVersion + " (" + bundle.buildNumber + ")";
  }
  if (hasShort) {
    return bundle.shortVersion;
  }
  if (hasBuild) {
    return bundle.buildNumber;
  }
  return "unknown";
}

}  // namespace tavro::telemetry::TelemetryIdentity
