// The revision machinery shared by the revisioned lists (agent notes, speaker names, the
// word-boosting list) and the upkeep of the full-text index.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/ConversationStore.h"

namespace tavro::memory {

namespace {

// `agent_notes_json` of a conversation without notes: the column's default, and what
// agentNoteTextsJSON makes of an empty list.
constexpr std::string_view kNoNoteTexts = "[]";

}  // namespace

std::int64_t ConversationStore::latestRevision(RevisionTable table, std::string_view conversationID) {
  std::string sql = "SELECT MAX(revision) AS revision FROM ";
  sql += revisionTableName(table);
  sql += " WHERE conversation_id = ?";
  std::vector<SQLiteRow> rows = connection_->query(sql, {conversationID});
  if (rows.empty()) return 0;
  return integerColumn(rows.front(), "revision").value_or(0);
}

std::int64_t ConversationStore::nextRevision(RevisionTable table, std::string_view conversationID) {
  const std::int64_t latest = latestRevision(table, conversationID);
  if (latest == std::numeric_limits<std::int64_t>::max()) {
    throw ConversationStoreError::unavailable("Conversation memory is unavailable.");
  }
  return latest + 1;
}

ConversationStore::RevisionPage ConversationStore::revisionHistory(RevisionTable table,
                                                                   std::optional<std::string_view> conversationID,
                                                                   std::int64_t limit,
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
  std::string filter;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    filter += i == 0 ? "WHERE " : " AND ";
    filter += conditions[i];
  }
  bindings.emplace_back(limit + 1);

  // Table and column names come only from the fixed RevisionTable set, never from a caller.
  std::string sql = "SELECT revision, ";
  sql += revisionValueColumn(table);
  sql += " AS value, created_at_ms, client\nFROM ";
  sql += revisionTableName(table);
  sql += "\n" + filter + "\nORDER BY revision DESC\nLIMIT ?";
  std::vector<SQLiteRow> rows = connection_->query(sql, bindings);

  RevisionPage page;
  page.hasMore = rows.size() > static_cast<std::size_t>(limit);
  for (std::size_t i = 0; i < rows.size() && i < static_cast<std::size_t>(limit); ++i) {
    const SQLiteRow& row = rows[i];
    RevisionRow revision;
    revision.revision = integerColumn(row, "revision").value_or(0);
    revision.createdAt = static_cast<TimePoint>(integerColumn(row, "created_at_ms").value_or(0));
    if (const std::string* client = textColumn(row, "client")) revision.client = *client;
    const std::string* value = textColumn(row, "value");
    revision.valuesJSON = value ? *value : std::string("[]");
    page.rows.push_back(std::move(revision));
  }
  return page;
}

std::string_view ConversationStore::revisionTableName(RevisionTable table) {
  switch (table) {
    case RevisionTable::agentNotes:
      return "agent_note_revisions";
    case RevisionTable::speakerNames:
      return "speaker_name_revisions";
    case RevisionTable::boostedPhrases:
      return "boosted_phrase_revisions";
  }
  return "agent_note_revisions";
}

std::string_view ConversationStore::revisionValueColumn(RevisionTable table) {
  switch (table) {
    case RevisionTable::agentNotes:
      return "notes_json";
    case RevisionTable::speakerNames:
      return "names_json";
    case RevisionTable::boostedPhrases:
      return "phrases_json";
  }
  return "notes_json";
}

void ConversationStore::indexConversation(std::int64_t rowID, const std::string& body,
                                          const std::vector<AgentNote>& notes) {
  indexConversation(rowID, body, agentNoteTextsJSON(notes));
}

void ConversationStore::unindexConversation(std::int64_t rowID, const std::string& body,
                                            const std::vector<AgentNote>& notes) {
  unindexConversation(rowID, body, agentNoteTextsJSON(notes));
}

void ConversationStore::indexConversation(std::int64_t rowID, const std::string& body,
                                          const std::string& notesTextsJSON) {
  if (body.empty() && notesTextsJSON == kNoNoteTexts) return;
  connection_->execute("INSERT INTO conversation_fts(rowid, body, agent_notes_json) VALUES (?, ?, ?)",
                       {rowID, body, notesTextsJSON});
}

void ConversationStore::unindexConversation(std::int64_t rowID, const std::string& body,
                                            const std::string& notesTextsJSON) {
  if (body.empty() && notesTextsJSON == kNoNoteTexts) return;
  // FTS5 answers a 'delete' of a row it never indexed with SQLITE_CORRUPT, which would turn into
  // "damaged" and block every later write of the conversation. A row can legitimately be
  // unindexed while it has notes: a file migrated from a version that indexed only non-empty
  // bodies. The docsize table has one row per indexed document, so it tells us.
  std::vector<SQLiteRow> indexed =
      connection_->query("SELECT 1 AS indexed FROM conversation_fts_docsize WHERE id = ?", {rowID});
  if (indexed.empty()) return;
  connection_->execute(
      "INSERT INTO conversation_fts(conversation_fts, rowid, body, agent_notes_json) VALUES ('delete', ?, ?, ?)",
      {rowID, body, notesTextsJSON});
}

}  // namespace tavro::memory
