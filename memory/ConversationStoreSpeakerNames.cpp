// Speaker names of a stopped conversation, revisioned per conversation, and the list
// normalisation they share with the word-boosting list.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "memory/ColumnCodecs.h"
#include "memory/ConversationStore.h"
#include "memory/RevisionLog.h"
#include "platform/TimeFormat.h"
#include "platform/UnicodeText.h"

namespace tavro::memory {

// Trims each entry with platform::trimmed, drops entries that end up empty, and skips any whose
// platform::caseInsensitiveKey was already seen, so the order is kept and the first spelling wins.
// Example: {" Ana ", "Ana", "  ", "Bo"} gives {"Ana", "Bo"}.
std::vector<std::string> ConversationStore::normalizedList(const std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const std::string& text : texts) {
    std::string trimmedText = platform::trimmed(text);
    if (trimmedText.empty()) continue;
    // `second` is false when the key was already in `seen`, so this text is not kept.
    if (!seen.insert(platform::caseInsensitiveKey(trimmedText)).second) continue;
    kept.push_back(std::move(trimmedText));
  }
  return kept;
}

// Takes the internal row id, not the public id. Names come back in ordinal order, rows whose text
// cannot be read as text are skipped, and a conversation with no speaker rows gives an empty list.
std::vector<std::string> ConversationStore::speakerNames(std::int64_t rowID) {
  std::vector<SQLiteRow> rows = connection_->query(
      "SELECT text FROM conversation_annotations\n"
      "WHERE conversation_row_id = ? AND kind = 'speaker'\n"
      "ORDER BY ordinal",
      {rowID});
  std::vector<std::string> names;
  names.reserve(rows.size());
  for (const SQLiteRow& row : rows) {
    if (const std::string* text = textColumn(row, "text")) names.push_back(*text);
  }
  return names;
}

// Throws before opening a transaction when the store is read-only. The conversation must be
// stopped, and the normalised list is returned whether or not it was written.
std::vector<std::string> ConversationStore::setSpeakerNames(const std::string& id,
                                                            const std::vector<std::string>& speakerNames,
                                                            const std::optional<std::string>& client) {
  if (readOnly_) throw ConversationStoreError::unavailable("Conversation memory is read-only.");
  return connection_->writeTransaction([&] {
    StoredRow row = readSnapshot(id, false);
    if (!isStopped(row.status)) {
      throw ConversationStoreError::invalidArguments(
          InvalidArgumentReason::notStopped, "Speaker names can only be saved on a conversation that has stopped.");
    }
    std::vector<std::string> names = normalizedList(speakerNames);
    // An unchanged list adds no revision and keeps the old persist time, so saving the same names
    // twice leaves one revision.
    if (textListsEqual(names, this->speakerNames(row.rowID))) return names;

    RevisionLog revisions(*connection_, RevisionLog::Table::speakerNames);
    revisions.append(id, revisions.next(id), encodeStringList(names), std::llround(platform::nowMilliseconds()),
                     client);
    // All speaker rows are replaced and given ordinals 0, 1, 2 …, so each ordinal equals the list
    // index that speakerNames reads back.
    connection_->execute("DELETE FROM conversation_annotations WHERE conversation_row_id = ? AND kind = 'speaker'",
                         {row.rowID});
    // The insert is prepared on the first name and rebound for later ones. An empty list prepares
    // nothing, so the delete alone clears the names.
    std::optional<SQLiteStatement> insert;
    for (std::size_t i = 0; i < names.size(); ++i) {
      SQLiteBindings bindings{row.rowID, static_cast<std::int64_t>(i), names[i]};
      if (insert) {
        insert->rebind(bindings);
      } else {
        insert.emplace(connection_->prepare(
            "INSERT INTO conversation_annotations(conversation_row_id, kind, ordinal, text)\n"
            "VALUES (?, 'speaker', ?, ?)",
            bindings));
      }
      insert->run();
    }
    insert.reset();
    connection_->execute("UPDATE conversations SET last_persisted_at_ms = ? WHERE id = ?",
                         {std::llround(platform::nowMilliseconds()), id});
    return names;
  });
}

// Runs without the read-only check or a transaction. currentSpeakerNames comes from the annotation
// rows, not from the newest revision.
SpeakerNameHistory ConversationStore::speakerNameRevisions(const std::string& id, std::int64_t limit,
                                                           std::optional<std::int64_t> beforeRevision) {
  StoredRow row = readSnapshot(id, false);
  RevisionLog::Page page =
      RevisionLog(*connection_, RevisionLog::Table::speakerNames).page(row.id, limit, beforeRevision);
  SpeakerNameHistory history{.conversationID = row.id,
                             .status = row.status,
                             .currentSpeakerNames = speakerNames(row.rowID),
                             .revisions = {},
                             .hasMore = page.hasMore};
  history.revisions = decodedRevisions<SpeakerNameRevision>(page.rows, decodeRevisionList);
  return history;
}

}  // namespace tavro::memory
