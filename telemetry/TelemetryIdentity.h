#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/BundleInfo.h"
#include "platform/SystemInfo.h"
#include "platform/UserDefaults.h"

// The program's version string and the desktop app's install identity and machine description.
namespace tavro::telemetry::TelemetryIdentity {

inline constexpr std::string_view installIDDefaultsKey = "telemetryInstallID";

// The program's version string from a bundle's version keys: "<short> (<build>)" with both,
// either one alone when only it is present, "unknown" with neither. No trimming or check of the
// contents. Pure; never fails; thread-safe.
std::string appVersion(const platform::BundleInfo& bundle);

// The install identifier stored under "telemetryInstallID"; when it is missing, empty or no
// text, a new random UUID in its upper-case 36-character form is stored and returned. One atomic
// read-modify-write, so concurrent first calls agree on one identifier. Throws what
// platform::UserDefaults::update throws, or platform::RandomSourceError.
std::string installID(const platform::UserDefaults& defaults);

// "major.minor.patch" in decimal, the patch always written (e.g. "6.1.0").
std::string osVersion(const platform::ProcessInfo& processInfo);

// The processor family: for a brand that is wholly "Apple M<1-2 digits>" with an optional
// " Pro", " Max" or " Ultra", e.g. "m1", "m2_pro"; "intel" for a brand containing "Intel";
// otherwise "other". Without `brand` the system's processor brand is read (platform::
// processorBrand); none reads as the empty text, hence "other".
std::string chip(std::optional<std::string_view> brand = std::nullopt);

// The identifier when it is wholly one of Mac, MacBook, MacBookAir, MacBookPro, Macmini, MacPro,
// iMac, iMacPro, VirtualMac followed by "<1-2 digits>,<1-2 digits>" (e.g. "Mac14,2"); otherwise
// "other". Without `identifier` the system's model is read (platform::machineModel).
std::string macModel(std::optional<std::string_view> identifier = std::nullopt);

// Physical memory in GiB, rounded to the nearest integer, halves away from zero.
std::int64_t memoryGB(const platform::ProcessInfo& processInfo);

// "dev" for tests or a non-public build; else "canary" for exactly "canary"; else "beta".
std::string channel(bool isPublicBuild, std::string_view updateChannel, bool isRunningTests);

}  // namespace tavro::telemetry::TelemetryIdentity
