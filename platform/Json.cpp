#include "platform/Json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tavro::platform {

namespace {

// Refuses NaN and infinities: nlohmann would write them as null, silently changing the value.
// Iterative so that a deeply nested value cannot exhaust the stack here.
void requireFiniteNumbers(const Json& root) {
  std::vector<const Json*> pending{&root};
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    if (value->is_number_float()) {
      if (!std::isfinite(value->get<double>())) throw JSONWriteError("JSON cannot represent a non-finite number.");
    } else if (value->is_structured()) {
      for (const auto& element : *value) pending.push_back(&element);
    }
  }
}

std::string dumpCompact(const Json& value) {
  requireFiniteNumbers(value);
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// True when the nesting of arrays and objects in `text` goes deeper than `limit`. Brackets inside
// strings do not count; escapes are skipped so that \" does not end a string.
bool nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

JSONWriteError::JSONWriteError(const std::string& message) : std::runtime_error(message) {}

std::string writeJSON(const Json& value) { return dumpCompact(value); }

std::string writeJSONEscapingSlashes(const Json& value) {
  const std::string plain = dumpCompact(value);
  // Compact JSON outside strings holds only punctuation, numbers and literals, and nlohmann never
  // produces "/" as part of an escape, so every "/" in the text is a character of a key or string
  // value and each one is escaped.
  std::string out;
  out.reserve(plain.size() + 16);
  for (char c : plain) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

std::optional<Json> parseJSON(std::string_view text) {
  // No valid JSON text holds a raw NUL, and nlohmann's lexer would take one for the end of input.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (nestsDeeperThan(text, kMaxJSONDepth)) return std::nullopt;
  const Json::parser_callback_t unsignedAboveInt64AsDouble = [](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::value && parsed.is_number_unsigned() &&
        parsed.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      parsed = static_cast<double>(parsed.get<std::uint64_t>());
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), unsignedAboveInt64AsDouble, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool isInt64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return true;
  return value.is_number_unsigned() &&
         value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace tavro::platform
