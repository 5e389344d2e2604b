// The global word-boosting list that the speech decoder uses, revisioned across the database.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memory/ColumnCodecs.h"
#include "memory/ConversationStore.h"
#include "memory/RevisionLog.h"
#include "platform/TimeFormat.h"

namespace tavro::memory {

// Reads the single state row with id 1: a missing table, a missing row or a NULL phrases_json each
// give an empty list, and any other text is decoded by decodeStringList under the label "boosted
// words".
std::vector<std::string> ConversationStore::boostedPhrases() {
  // A file from before the list existed has no state table; that reads as an empty list.
  if (connection_->query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'boosted_phrase_state'")
          .empty()) {
    return {};
  }
  std::vector<SQLiteRow> rows = connection_->query("SELECT phrases_json FROM boosted_phrase_state WHERE id = 1");
  if (rows.empty()) return {};
  const std::string* json = textColumn(rows.front(), "phrases_json");
  if (json == nullptr) return {};
  return decodeStringList(*json, "boosted words");
}

void ConversationStore::setBoostedPhrases(const std::vector<std::string>& phrases,
                                          const std::optional<std::string>& client) {
  // The read-only refusal comes before any transaction is opened.
  if (readOnly_) throw ConversationStoreError::unavailable("Conversation memory is read-only.");
  const std::vector<std::string> wanted = normalizedList(phrases);
  connection_->writeTransaction([&] {
    // The comparison runs inside the write transaction, against the list as stored, so an
    // unchanged list adds no revision and leaves updated_at_ms as it was.
    if (textListsEqual(wanted, boostedPhrases())) return;
    const std::int64_t now = std::llround(platform::nowMilliseconds());
    const std::string json = encodeStringList(wanted);
    // The revision entry and the state row are written in the same transaction; the upsert inserts
    // row 1 the first time and overwrites its two columns after that.
    RevisionLog(*connection_, RevisionLog::Table::boostedPhrases).appendGlobal(json, now, client);
    connection_->execute(
        "INSERT INTO boosted_phrase_state(id, phrases_json, updated_at_ms)\n"
        "VALUES (1, ?, ?)\n"
        "ON CONFLICT(id) DO UPDATE SET\n"
        "    phrases_json = excluded.phrases_json,\n"
        "    updated_at_ms = excluded.updated_at_ms",
        {json, now});
  });
}

BoostedPhraseHistory ConversationStore::boostedPhraseRevisions(std::int64_t limit,
                                                               std::optional<std::int64_t> beforeRevision) {
  // The global log is paged with no conversation scope; limit and beforeRevision pass through
  // unchanged, and hasMore comes from the page.
  RevisionLog::Page page =
      RevisionLog(*connection_, RevisionLog::Table::boostedPhrases).page(std::nullopt, limit, beforeRevision);
  // currentPhrases is read by a separate query, not from the page rows.
  BoostedPhraseHistory history{.currentPhrases = boostedPhrases(), .revisions = {}, .hasMore = page.hasMore};
  history.revisions = decodedRevisions<BoostedPhraseRevision>(page.rows, decodeRevisionList);
  return history;
}

}  // namespace tavro::memory
