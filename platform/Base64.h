#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavro::platform {

// Standard alphabet, padded, one line.
std::string base64Encode(std::string_view bytes);
// Strict: standard alphabet, padding required, no whitespace. Nothing on any other input.
// Unused bits after the last whole byte are not checked.
std::optional<std::string> base64Decode(std::string_view text);

// URL-safe alphabet without padding.
std::string base64urlEncode(std::string_view bytes);
// Strict: URL-safe alphabet only, no padding, no whitespace, a length that is not 1 mod 4 and
// zero trailing bits. Nothing on any other input.
std::optional<std::string> base64urlDecode(std::string_view text);

}  // namespace tavro::platform
