#include "memory/StoreReadSupport.h"

#include <cmath>
#include <limits>

#include "platform/UnicodeText.h"

namespace tavro::memory {

bool isPageLimit(std::int64_t limit) { return limit >= 1 && limit <= 50; }

void requirePageLimit(std::int64_t limit) {
  if (!isPageLimit(limit)) {
    throw ConversationStoreError::invalidArguments(InvalidArgumentReason::outOfRange,
                                                   "limit must be between 1 and 50.");
  }
}

std::int64_t millisecondsOf(TimePoint time) {
  // 2^63 as a double; every double below it converts exactly.
  constexpr double kLimit = 9223372036854775808.0;
  const double rounded = std::round(time);
  if (std::isnan(rounded)) return 0;
  if (rounded >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (rounded < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

std::u32string transcriptScalars(std::string_view text) {
  std::u32string scalars(text.size(), U'\0');
  std::size_t count = 0;
  const auto* next = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = next + text.size();
  while (next < end) {
    const unsigned char lead = *next;
    if (lead < 0x80) {
      scalars[count++] = lead;
      ++next;
      continue;
    }
    // Lead bytes C0, C1 and F5...FF would only start overlong or out-of-range sequences.
    std::size_t length;
    char32_t scalar;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      scalar = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      scalar = lead & 0x07;
    } else {
      return platform::toScalars(text);
    }
    if (static_cast<std::size_t>(end - next) < length) return platform::toScalars(text);
    for (std::size_t i = 1; i < length; ++i) {
      if ((next[i] & 0xC0) != 0x80) return platform::toScalars(text);
      scalar = (scalar << 6) | (next[i] & 0x3F);
    }
    const bool overlong = (length == 3 && scalar < 0x800) || (length == 4 && scalar < 0x10000);
    if (overlong || (scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF) return platform::toScalars(text);
    scalars[count++] = scalar;
    next += length;
  }
  scalars.resize(count);
  return scalars;
}

std::optional<std::int64_t> integerColumn(const SQLiteRow& row, const char* name) {
  const auto it = row.find(name);
  return it == row.end() ? std::nullopt : it->second.asInteger();
}

const std::string* textColumn(const SQLiteRow& row, const char* name) {
  const auto it = row.find(name);
  return it == row.end() ? nullptr : it->second.asText();
}

const ConversationStore::RowAnnotations* annotationsOf(const ConversationStore::PageAnnotations& annotations,
                                                       const SQLiteRow& row) {
  const std::optional<std::int64_t> rowID = integerColumn(row, "row_id");
  if (!rowID) return nullptr;
  const auto it = annotations.find(*rowID);
  return it == annotations.end() ? nullptr : &it->second;
}

}  // namespace tavro::memory
