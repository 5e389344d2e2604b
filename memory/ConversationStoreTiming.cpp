// The small read behind the tool-call telemetry: when a conversation started and ended, and its
// status.

#include <optional>
#include <string>
#include <vector>

#include "memory/ConversationStore.h"

namespace tavro::memory {

// Gives nothing when no row has this id, when started_at_ms cannot be read as an integer or status
// as text, or when parseRawValue does not recognise the status text. The millisecond integers are
// cast straight to TimePoint, and endedAt stays empty when ended_at_ms cannot be read as an
// integer.
std::optional<ConversationTiming> ConversationStore::timing(const std::string& id) {
  std::vector<SQLiteRow> rows =
      connection_->query("SELECT started_at_ms, ended_at_ms, status FROM conversations WHERE id = ?", {id});
  if (rows.empty()) return std::nullopt;
  const SQLiteRow& row = rows.front();
  const std::optional<std::int64_t> started = integerColumn(row, "started_at_ms");
  const std::string* statusText = textColumn(row, "status");
  if (!started || !statusText) return std::nullopt;
  std::optional<ConversationStatus> status = parseRawValue<ConversationStatus>(*statusText);
  if (!status) return std::nullopt;
  ConversationTiming timing{.startedAt = static_cast<TimePoint>(*started), .endedAt = {}, .status = *status};
  if (const std::optional<std::int64_t> ended = integerColumn(row, "ended_at_ms")) {
    timing.endedAt = static_cast<TimePoint>(*ended);
  }
  return timing;
}

}  // namespace tavro::memory
