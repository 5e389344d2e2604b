/*
 * Builds the version once, from the main bundle's info, in a function-local static, and returns
 * that same string.
 */
#include "TavroMCP/VersionString.h"

#include "platform/BundleInfo.h"
#include "telemetry/TelemetryIdentity.h"

namespace tavro::server {

const std::string& versionString() {
  static const std::string version = telemetry::TelemetryIdentity::appVersion(platform::mainBundleInfo());
  return version;
}

}  // namespace tavro::server
