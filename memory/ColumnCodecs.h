#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "memory/MemoryModel.h"

namespace tavro::memory {

// The column codecs of the conversation store: every list-valued column is a compact JSON array
// ("/" as "\/", other characters as raw UTF-8), "[]" when empty, never NULL. Decoders throw
// ConversationStoreError::unavailable, never a JSON or internal error. Pure functions, safe on
// any thread.

// A JSON array of strings. Throws unavailable "Conversation memory returned invalid " + label
// + "." for anything else. Labels in use: "boosted words", "revision history", "agent notes".
std::vector<std::string> decodeStringList(std::string_view json, std::string_view label);
std::string encodeStringList(const std::vector<std::string>& list);

// A JSON array of agent-note records. Throws unavailable "Conversation memory returned invalid
// agent notes.".
std::vector<AgentNote> decodeAgentNoteRecords(std::string_view json);
std::string encodeAgentNoteRecords(const std::vector<AgentNote>& notes);

// encodeStringList of the notes' texts in order: the value of `agent_notes_json` whenever
// `agent_notes_records_json` is written.
std::string agentNoteTextsJSON(const std::vector<AgentNote>& notes);

}  // namespace tavro::memory
