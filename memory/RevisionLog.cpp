// The revision tables shared by the agent notes, the speaker names and the word-boosting list.

#include "memory/RevisionLog.h"

#include <limits>

#include "memory/ColumnCodecs.h"
#include "memory/ConversationStoreError.h"

namespace tavro::memory {

std::vector<std::string> decodeRevisionList(std::string_view json) {
  return decodeStringList(json, "revision history");
}

// Uses MAX rather than a row count, so gaps in the revisions do not matter. An aggregate with no
// GROUP BY returns one row even for a conversation with no revisions, and its NULL becomes 0
// through value_or.
std::int64_t RevisionLog::latest(std::string_view conversationID) {
  std::string sql = "SELECT MAX(revision) AS revision FROM ";
  sql += tableName();
  sql += " WHERE conversation_id = ?";
  std::vector<SQLiteRow> rows = connection_.query(sql, {conversationID});
  if (rows.empty()) return 0;
  return integerColumn(rows.front(), "revision").value_or(0);
}

// For example, a latest revision of 41 gives 42. At the largest int64 the add would overflow, so
// the call throws before it.
std::int64_t RevisionLog::next(std::string_view conversationID) {
  const std::int64_t latestRevision = latest(conversationID);
  if (latestRevision == std::numeric_limits<std::int64_t>::max()) {
    throw ConversationStoreError::unavailable("Conversation memory is unavailable.");
  }
  return latestRevision + 1;
}

// The caller supplies `revision`, usually from next() inside the same transaction. The column list
// and the five bindings must stay in the same order.
void RevisionLog::append(std::string_view conversationID, std::int64_t revision, std::string_view valuesJSON,
                         std::int64_t createdAtMS, const std::optional<std::string>& client) {
  std::string sql = "INSERT INTO ";
  sql += tableName();
  sql += "(conversation_id, revision, ";
  sql += valueColumn();
  sql += ", created_at_ms, client)\nVALUES (?, ?, ?, ?, ?)";
  connection_.execute(sql, {conversationID, revision, valuesJSON, createdAtMS, client});
}

void RevisionLog::appendGlobal(std::string_view valuesJSON, std::int64_t createdAtMS,
                               const std::optional<std::string>& client) {
  // The next revision is counted in SQL, so that at the largest integer SQLite itself refuses it.
  std::string sql = "INSERT INTO ";
  sql += tableName();
  sql += "(revision, ";
  sql += valueColumn();
  // COALESCE turns the NULL maximum of an empty table into 0, so the first global revision is 1.
  sql += ", created_at_ms, client)\nVALUES ((SELECT COALESCE(MAX(revision), 0) + 1 FROM ";
  sql += tableName();
  sql += "), ?, ?, ?)";
  connection_.execute(sql, {valuesJSON, createdAtMS, client});
}

// Fetches one row more than `limit` to learn whether older rows remain, without a second count
// query. For example, limit 10 with 11 rows returned gives hasMore true and keeps 10 rows.
RevisionLog::Page RevisionLog::page(std::optional<std::string_view> conversationID, std::int64_t limit,
                                    std::optional<std::int64_t> beforeRevision) {
  if (limit < 1 || limit > 100) {
    throw ConversationStoreError::invalidArguments(InvalidArgumentReason::outOfRange,
                                                   "limit must be between 1 and 100.");
  }
  if (beforeRevision && *beforeRevision <= 0) {
    throw ConversationStoreError::invalidArguments(InvalidArgumentReason::outOfRange,
                                                   "before_revision must be positive.");
  }

  std::vector<std::string> conditions;
  SQLiteBindings bindings;
  if (conversationID) {
    conditions.emplace_back("conversation_id = ?");
    bindings.emplace_back(*conversationID);
  }
  if (beforeRevision) {
    conditions.emplace_back("revision < ?");
    bindings.emplace_back(*beforeRevision);
  }
  // With no conditions the filter stays empty. With both, it reads "WHERE conversation_id = ? AND
  // revision < ?". The bindings were added in that same order.
  std::string filter;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    filter += i == 0 ? "WHERE " : " AND ";
    filter += conditions[i];
  }
  // The limit is bound last, to match the trailing "LIMIT ?". Since the limit is at most 100,
  // adding 1 cannot overflow.
  bindings.emplace_back(limit + 1);

  // Table and column names come only from the fixed Table set, never from a caller.
  std::string sql = "SELECT revision, ";
  sql += valueColumn();
  sql += " AS value, created_at_ms, client\nFROM ";
  sql += tableName();
  sql += "\n" + filter + "\nORDER BY revision DESC\nLIMIT ?";
  std::vector<SQLiteRow> rows = connection_.query(sql, bindings);

  Page page;
  page.hasMore = rows.size() > static_cast<std::size_t>(limit);
  for (std::size_t i = 0; i < rows.size() && i < static_cast<std::size_t>(limit); ++i) {
    const SQLiteRow& row = rows[i];
    Row revision;
    revision.revision = integerColumn(row, "revision").value_or(0);
    // Stored whole milliseconds become the model's double TimePoint. A NULL time reads as 0.
    revision.createdAt = static_cast<TimePoint>(integerColumn(row, "created_at_ms").value_or(0));
    if (const std::string* client = textColumn(row, "client")) revision.client = *client;
    const std::string* value = textColumn(row, "value");
    // A NULL list column is read as an empty JSON array, so decoders never see a missing value.
    revision.valuesJSON = value ? *value : std::string("[]");
    page.rows.push_back(std::move(revision));
  }
  return page;
}

// Each Table member has its own name. The return after the switch is reached only for a value
// outside the enum.
std::string_view RevisionLog::tableName() const {
  switch (table_) {
    case Table::agentNotes:
      return "agent_note_revisions";
    case Table::speakerNames:
      return "speaker_name_revisions";
    case Table::boostedPhrases:
      return "boosted_phrase_revisions";
  }
  return "agent_note_revisions";
}

std::string_view RevisionLog::valueColumn() const {
  switch (table_) {
    case Table::agentNotes:
      return "notes_json";
    case Table::speakerNames:
      return "names_json";
    case Table::boostedPhrases:
      return "phrases_json";
  }
  return "notes_json";
}

}  // namespace tavro::memory
