#pragma once

#include <string>

namespace tavro::platform {

// The build's version keys, the Linux stand-in for an app bundle's information keys.
// Empty strings mean the key is absent.
struct BundleInfo {
  std::string shortVersion;
  std::string buildNumber;
};

// The version keys compiled into this build (CMake cache variables TAVRO_SHORT_VERSION and
// TAVRO_BUILD_NUMBER). Never fails.
BundleInfo mainBundleInfo();

}  // namespace tavro::platform
