#pragma once

#include <string>

#include "platform/Json.h"

// The JSON Schemas that tools/list publishes for the annotation, word-boosting and history tools,
// and the agent-note schema that the context output embeds too. Output schemas are returned
// already wrapped (success schema or error envelope). The schemas may be stricter than the server
// (list entries carry "minLength": 1 while the store only drops empty entries); nothing in the
// server validates against them.
//
// Each named value is built on first use under a one-time guard and never changes; the references
// stay valid for the life of the process and may be read from any thread.
namespace tavro::server {

// Input schemas.
const platform::Json& setBoostedPhrasesInputSchema();
const platform::Json& setAgentNotesInputSchema();
const platform::Json& setSpeakerNamesInputSchema();
const platform::Json& addAgentNotesInputSchema();
const platform::Json& removeAgentNotesInputSchema();
const platform::Json& agentNotesHistoryInputSchema();
const platform::Json& speakerNamesHistoryInputSchema();
const platform::Json& boostedPhrasesHistoryInputSchema();

// Published output schemas. get_boosted_phrases and set_boosted_phrases share one; so do the
// three agent-note writers.
const platform::Json& boostedPhrasesOutputSchema();
const platform::Json& agentNotesOutputSchema();
const platform::Json& speakerNamesOutputSchema();
const platform::Json& agentNotesHistoryOutputSchema();
const platform::Json& speakerNamesHistoryOutputSchema();
const platform::Json& boostedPhrasesHistoryOutputSchema();

// One saved agent note as the tool outputs write it.
const platform::Json& agentNoteSchema();

// The `revisions` array of a history output: items with `revision`, `created_at`, `client` and,
// under `valueKey`, an array of `itemSchema`. Builds a fresh value on every call.
platform::Json revisionListSchema(const std::string& valueKey, const platform::Json& itemSchema);

}  // namespace tavro::server
