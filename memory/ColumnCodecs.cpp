// The JSON forms of the store's list-valued columns.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/ColumnCodecs.h"
#include "memory/ConversationStoreError.h"
#include "platform/Json.h"

namespace tavro::memory {

std::vector<std::string> decodeStringList(std::string_view json, std::string_view label) {
  // The error is built only when it is thrown. Example: label "boosted words" gives "Conversation
  // memory returned invalid boosted words.".
  const auto invalid = [&] {
    return ConversationStoreError::unavailable("Conversation memory returned invalid " + std::string(label) + ".");
  };
  std::optional<platform::Json> parsed = platform::parseJSON(json);
  // Unparsable text, null, an object or a bare string all fail here, just like an array holding a
  // non-string. "[]" decodes to an empty list.
  if (!parsed || !parsed->is_array()) throw invalid();
  std::vector<std::string> list;
  list.reserve(parsed->size());
  for (const platform::Json& element : *parsed) {
    if (!element.is_string()) throw invalid();
    list.push_back(element.get<std::string>());
  }
  return list;
}

std::string encodeStringList(const std::vector<std::string>& list) {
  return platform::writeJSONEscapingSlashes(platform::Json(list));
}

std::vector<AgentNote> decodeAgentNoteRecords(std::string_view json) {
  // Any decoding failure of the records becomes the single unavailable error below, never a JSON
  // error.
  std::optional<std::vector<AgentNote>> notes = decodeAgentNotesJSON(json);
  if (!notes) throw ConversationStoreError::unavailable("Conversation memory returned invalid agent notes.");
  return std::move(*notes);
}

std::string encodeAgentNoteRecords(const std::vector<AgentNote>& notes) {
  return encodeAgentNotesJSON(notes);
}

std::string agentNoteTextsJSON(const std::vector<AgentNote>& notes) {
  std::vector<std::string> texts;
  texts.reserve(notes.size());
  // Only the texts are kept; ids, kinds and times are dropped. So this list cannot be decoded back
  // into records and serves only as the texts column.
  for (const AgentNote& note : notes) texts.push_back(note.text);
  return encodeStringList(texts);
}

}  // namespace tavro::memory
