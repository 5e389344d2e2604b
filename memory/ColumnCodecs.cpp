// The column codecs of ConversationStore: the JSON forms of the list-valued columns and the
// annotation rows.

#include <string>
#include <string_view>
#include <vector>

#include "memory/ConversationStore.h"
#include "platform/Json.h"

namespace tavro::memory {

std::vector<std::string> ConversationStore::decodeStringList(std::string_view json, std::string_view label) {
  const auto invalid = [&] {
    return ConversationStoreError::unavailable("Conversation memory returned invalid " + std::string(label) + ".");
  };
  std::optional<platform::Json> parsed = platform::parseJSON(json);
  if (!parsed || !parsed->is_array()) throw invalid();
  std::vector<std::string> list;
  list.reserve(parsed->size());
  for (const platform::Json& element : *parsed) {
    if (!element.is_string()) throw invalid();
    list.push_back(element.get<std::string>());
  }
  return list;
}

std::string ConversationStore::encodeStringList(const std::vector<std::string>& list) {
  return platform::writeJSONEscapingSlashes(platform::Json(list));
}

std::vector<AgentNote> ConversationStore::decodeAgentNoteRecords(std::string_view json) {
  std::optional<std::vector<AgentNote>> notes = decodeAgentNotesJSON(json);
  if (!notes) throw ConversationStoreError::unavailable("Conversation memory returned invalid agent notes.");
  return std::move(*notes);
}

std::string ConversationStore::encodeAgentNoteRecords(const std::vector<AgentNote>& notes) {
  return encodeAgentNotesJSON(notes);
}

std::string ConversationStore::agentNoteTextsJSON(const std::vector<AgentNote>& notes) {
  std::vector<std::string> texts;
  texts.reserve(notes.size());
  for (const AgentNote& note : notes) texts.push_back(note.text);
  return encodeStringList(texts);
}

void ConversationStore::writeNoteAndTypoAnnotations(std::int64_t rowID, const std::vector<std::string>& notes,
                                                    const std::vector<std::string>& typos) {
  connection_->execute("DELETE FROM conversation_annotations WHERE conversation_row_id = ? AND kind IN ('note', 'typo')",
                       {rowID});
  if (notes.empty() && typos.empty()) return;
  static constexpr std::string_view kInsert =
      "INSERT INTO conversation_annotations(conversation_row_id, kind, ordinal, text)\n"
      "VALUES (?, ?, ?, ?)";
  std::optional<SQLiteStatement> insert;
  const auto write = [&](std::string_view kind, const std::vector<std::string>& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SQLiteBindings bindings{rowID, kind, static_cast<std::int64_t>(i), texts[i]};
      if (insert) {
        insert->rebind(bindings);
      } else {
        insert.emplace(connection_->prepare(kInsert, bindings));
      }
      insert->run();
    }
  };
  write("note", notes);
  write("typo", typos);
}

}  // namespace tavro::memory
