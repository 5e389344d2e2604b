#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/MemoryModel.h"
#include "memory/SQLiteConnection.h"

namespace tavro::memory {

// The revision history of one revisioned list: the agent notes or speaker names of each
// conversation, or the one global word-boosting list. Each change of a list adds one row: the
// whole new list as JSON, its time and the client that made it. Revisions count from 1, per
// conversation or across the database.
//
// A log is a view of the store's connection, cheap to make for one operation; it must not outlive
// the connection. Its statements run under the connection's lock and join the caller's
// transaction. SQLite failures throw as the connection throws them.
class RevisionLog {
 public:
  // The revision tables; a table or column name reaches SQL text only from this fixed set.
  enum class Table { agentNotes, speakerNames, boostedPhrases };

  RevisionLog(SQLiteConnection& connection, Table table) : connection_(connection), table_(table) {}

  // One row of a page, its list still as stored JSON ("[]" when the column is NULL).
  struct Row {
    std::int64_t revision;
    TimePoint createdAt;
    std::optional<std::string> client;
    std::string valuesJSON;
  };
  struct Page {
    std::vector<Row> rows;
    bool hasMore;
  };

  // The conversation's largest revision, 0 when there is none. Per-conversation tables only.
  std::int64_t latest(std::string_view conversationID);
  // latest + 1. Throws unavailable "Conversation memory is unavailable." when the latest is the
  // largest integer (an altered file), as SQLite refuses the word-boosting list then.
  std::int64_t next(std::string_view conversationID);
  // Adds revision `revision` of the conversation's list. Per-conversation tables only. A
  // revision already stored throws (constraint).
  void append(std::string_view conversationID, std::int64_t revision, std::string_view valuesJSON,
              std::int64_t createdAtMS, const std::optional<std::string>& client);
  // Adds the next revision of the global list (the word-boosting list's table only).
  void appendGlobal(std::string_view valuesJSON, std::int64_t createdAtMS, const std::optional<std::string>& client);

  // A page newest first: at most `limit` rows (1...100) below `beforeRevision` (positive) when
  // given, of one conversation when given. Throws invalidArguments outOfRange "limit must be
  // between 1 and 100." (checked first) / "before_revision must be positive.".
  Page page(std::optional<std::string_view> conversationID, std::int64_t limit,
            std::optional<std::int64_t> beforeRevision);

 private:
  std::string_view tableName() const;
  std::string_view valueColumn() const;

  SQLiteConnection& connection_;
  Table table_;
};

// A revision's string list (speaker names, the word-boosting list). Throws unavailable
// "Conversation memory returned invalid revision history." when it is not a JSON array of strings.
std::vector<std::string> decodeRevisionList(std::string_view json);

// The revisions of a page as the model's `Revision` type (AgentNoteRevision, SpeakerNameRevision,
// BoostedPhraseRevision: revision, time, client, list), each list decoded with `decode`, in page
// order. Whatever `decode` throws passes through. Moves the clients out of `rows`.
template <typename Revision, typename Decode>
std::vector<Revision> decodedRevisions(std::vector<RevisionLog::Row>& rows, const Decode& decode) {
  std::vector<Revision> revisions;
  revisions.reserve(rows.size());
  for (RevisionLog::Row& row : rows) {
    revisions.push_back(Revision{row.revision, row.createdAt, std::move(row.client), decode(row.valuesJSON)});
  }
  return revisions;
}

}  // namespace tavro::memory
