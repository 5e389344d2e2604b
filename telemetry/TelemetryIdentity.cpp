/*
 * Derives the descriptive values sent with telemetry: the version string, a persistent random
 * install identifier, and coarse machine labels. chip and macModel reduce free system text to a
 * fixed shape or the catch-all "other", and both scan digits with consumeOneOrTwoDigits. installID
 * is the only function here that writes, through a single update of the user defaults.
 */
#include "telemetry/TelemetryIdentity.h"

#include <cmath>

#include "platform/UUID.h"

namespace tavro::telemetry::TelemetryIdentity {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes one or two ASCII digits.
bool consumeOneOrTwoDigits(std::string_view text, std::size_t& position) {
  std::size_t digits = 0;
  // The loop may read a third digit, so a run of three or more digits returns false instead of
  // matching its first two; e.g. "M123" fails.
  while (position < text.size() && isDigit(text[position]) && digits < 3) {
    ++position;
    ++digits;
  }
  return digits >= 1 && digits <= 2;
}

std::string lowercasedASCII(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

std::string appVersion(const platform::BundleInfo& bundle) {
  const bool hasShort = !bundle.shortVersion.empty();
  const bool hasBuild = !bundle.buildNumber.empty();
  if (hasShort && hasBuild) {
    // E.g. a short version "1.4" with build "210" gives "1.4 (210)".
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

std::string installID(const platform::UserDefaults& defaults) {
  std::string identifier;
  defaults.update([&](platform::Json& dictionary) {
    const std::string key(installIDDefaultsKey);
    // An empty or non-text value counts as missing and is replaced, so a damaged entry gets a
    // fresh identifier.
    if (const auto it = dictionary.find(key); it != dictionary.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      identifier = it->get<std::string>();
      return;
    }
    identifier = platform::formatUUID(platform::randomUUID());
    dictionary[key] = identifier;
  });
  return identifier;
}

std::string osVersion(const platform::ProcessInfo& processInfo) {
  const auto& version = processInfo.operatingSystemVersion;
  return std::to_string(version.majorVersion) + "." + std::to_string(version.minorVersion) + "." +
         std::to_string(version.patchVersion);
}

std::string chip(std::optional<std::string_view> brand) {
  // The system is queried only when no brand is passed; an explicit empty brand is read as it is.
  const std::string systemBrand = brand ? std::string() : platform::processorBrand().value_or("");
  const std::string_view text = brand ? *brand : std::string_view(systemBrand);

  constexpr std::string_view kApple = "Apple M";
  if (text.starts_with(kApple)) {
    std::size_t position = kApple.size();
    if (consumeOneOrTwoDigits(text, position)) {
      // Starts one character back to include the "M": "Apple M2 Pro" gives position 8, family "m2"
      // and rest " Pro", hence "m2_pro".
      const std::string family = lowercasedASCII(text.substr(kApple.size() - 1, position - kApple.size() + 1));
      const std::string_view rest = text.substr(position);
      if (rest.empty()) return family;
      for (std::string_view variant : {" Pro", " Max", " Ultra"}) {
        // Anything else after the digits, such as " Pro Max" or a trailing blank, falls through to
        // the Intel test.
        if (rest == variant) return family + "_" + lowercasedASCII(variant.substr(1));
      }
    }
  }
  if (text.find("Intel") != std::string_view::npos) return "intel";
  return "other";
}

std::string macModel(std::optional<std::string_view> identifier) {
  const std::string systemModel = identifier ? std::string() : platform::machineModel().value_or("");
  const std::string_view text = identifier ? *identifier : std::string_view(systemModel);

  static constexpr std::string_view kFamilies[] = {"Mac",    "MacBook", "MacBookAir", "MacBookPro", "Macmini",
                                                   "MacPro", "iMac",    "iMacPro",    "VirtualMac"};
  std::size_t position = 0;
  while (position < text.size() && !isDigit(text[position])) ++position;
  bool knownFamily = false;
  for (std::string_view family : kFamilies) knownFamily = knownFamily || text.substr(0, position) == family;
  if (!knownFamily || !consumeOneOrTwoDigits(text, position)) return "other";
  if (position >= text.size() || text[position] != ',') return "other";
  ++position;
  // The second group must end the text: "Mac14,2" is returned whole, while "Mac14," and "Mac14,2x"
  // give "other".
  if (!consumeOneOrTwoDigits(text, position) || position != text.size()) return "other";
  return std::string(text);
}

std::int64_t memoryGB(const platform::ProcessInfo& processInfo) {
  // The byte count is divided by 2^30, so 17179869184 bytes gives exactly 16.
  return std::llround(static_cast<double>(processInfo.physicalMemory) / 1073741824.0);
}

std::string channel(bool isPublicBuild, std::string_view updateChannel, bool isRunningTests) {
  if (isRunningTests || !isPublicBuild) return "dev";
  return updateChannel == "canary" ? "canary" : "beta";
}

}  // namespace tavro::telemetry::TelemetryIdentity
