/*
 * Stateless helpers for the store's reads: page-limit checks, conversion of time points to clamped
 * whole milliseconds, string joining and annotation lookup by row id.
 */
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
  // NaN fails every comparison, so it would slip past both clamps into an undefined cast; it
  // becomes 0 here.
  if (std::isnan(rounded)) return 0;
  // Clamping must come before the cast, because converting a double outside the int64 range is
  // undefined; -2^63 itself is exact and falls through to the cast, and 2.5 becomes 3.
  if (rounded >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (rounded < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between parts, so an empty vector gives an empty string and one part
    // gives itself.
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

const RowAnnotations* annotationsOf(const PageAnnotations& annotations,
                                                       const SQLiteRow& row) {
  const std::optional<std::int64_t> rowID = integerColumn(row, "row_id");
  if (!rowID) return nullptr;
  const auto it = annotations.find(*rowID);
  return it == annotations.end() ? nullptr : &it->second;
}

}  // namespace tavro::memory
