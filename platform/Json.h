#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavro::platform {

using Json = nlohmann::json;

// A value cannot be written as JSON (a number that is NaN or infinite).
class JSONWriteError : public std::runtime_error {
 public:
  explicit JSONWriteError(const std::string& message);
};

// Compact JSON, keys sorted at every level (nlohmann's object type is an ordered map), invalid
// UTF-8 in strings replaced by U+FFFD instead of throwing, "/" written as is.
// Throws JSONWriteError when a number is NaN or infinite (nlohmann alone would write null).
// Thread-safe: reads `value` only.
std::string writeJSON(const Json& value);

// The same, with every "/" inside strings (keys and values) written as "\/". Same errors.
std::string writeJSONEscapingSlashes(const Json& value);

// Nesting deeper than this is refused by parseJSON.
inline constexpr int kMaxJSONDepth = 512;

// Parses one JSON text. Nothing when the text is not valid JSON (including trailing garbage) or
// nests deeper than kMaxJSONDepth; the depth is checked before nlohmann's recursive parser runs.
// An unsigned number above INT64_MAX is read as a double, never as an integer.
std::optional<Json> parseJSON(std::string_view text);

// True when `value` is a JSON number that fits a signed 64-bit integer.
bool isInt64(const Json& value);

}  // namespace tavro::platform
