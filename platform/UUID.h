#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::platform {

using UUIDBytes = std::array<std::uint8_t, 16>;

// Parses the 36-character form (8-4-4-4-12 hex digits, either case). Nothing for anything else.
std::optional<UUIDBytes> parseUUID(std::string_view text);

// The 36-character form with upper-case hex digits.
std::string formatUUID(const UUIDBytes& uuid);

// A random (version 4) UUID. Throws RandomSourceError.
UUIDBytes randomUUID();

}  // namespace tavro::platform
