// The small read behind the tool-call telemetry: when a conversation started and ended, and its
// status.

#include <optional>
#include <string>
#include <vector>

#include "memory/ConversationStore.h"

namespace tavro::memory {

std::optional<ConversationTiming> ConversationStore::conversationTiming(const std::string& id) {
  std::vector<SQLiteRow> rows =
      connection_->query("SELECT started_at_ms, ended_at_ms, status FROM conversations WHERE id = ?", {id});
  if (rows.empty()) return std::nullopt;
  const SQLiteRow& row = rows.front();
  const auto value = [&](const char* name) -> const SQLiteValue* {
    auto found = row.find(name);
    return found == row.end() ? nullptr : &found->second;
  };
  const SQLiteValue* started = value("started_at_ms");
  const SQLiteValue* statusText = value("status");
  if (!started || !started->asInteger() || !statusText || !statusText->asText()) return std::nullopt;
  std::optional<ConversationStatus> status = parseRawValue<ConversationStatus>(*statusText->asText());
  if (!status) return std::nullopt;
  ConversationTiming timing{.startedAt = static_cast<TimePoint>(*started->asInteger()), .endedAt = {}, .status = *status};
  const SQLiteValue* ended = value("ended_at_ms");
  if (ended && ended->asInteger()) timing.endedAt = static_cast<TimePoint>(*ended->asInteger());
  return timing;
}

}  // namespace tavro::memory
