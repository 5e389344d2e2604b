#pragma once

// Small helpers shared by the store's read operations (listing, search, context pages).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/ConversationStore.h"

namespace tavro::memory {

// The page sizes a listing or search accepts, from an argument or from a cursor.
bool isPageLimit(std::int64_t limit);
// Throws invalidArguments(outOfRange, "limit must be between 1 and 50.") outside 1..50.
void requirePageLimit(std::int64_t limit);

// A time point as whole milliseconds, halves rounded away from zero; values beyond the 64-bit
// range (never produced by the argument readers) are clamped to it.
std::int64_t millisecondsOf(TimePoint time);

std::string joined(const std::vector<std::string>& parts, std::string_view separator);

// The annotations of the row's `row_id`; nullptr when it has none or no integer row id.
const RowAnnotations* annotationsOf(const PageAnnotations& annotations,
                                                       const SQLiteRow& row);

}  // namespace tavro::memory
