// The upkeep of the full-text index by the writers that change a body or a note list.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "memory/ColumnCodecs.h"
#include "memory/ConversationStore.h"

namespace tavro::memory {

namespace {

// `agent_notes_json` of a conversation without notes: the column's default, and what
// agentNoteTextsJSON makes of an empty list.
constexpr std::string_view kNoNoteTexts = "[]";

}  // namespace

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
