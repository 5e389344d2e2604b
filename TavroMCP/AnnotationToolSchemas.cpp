/*
 * Builds the JSON Schema values for the boosted-phrase, agent-note and speaker-name tools and
 * their history tools, from the shared pieces in ToolSchemaPieces. Each public accessor builds its
 * value once, in a function-local static, and then returns a reference to it; output schemas pass
 * through successOrError before being cached. The two conversation history outputs share
 * conversationHistoryOutputSchema, and all three history outputs get their `revisions` array from
 * revisionListSchema. revisionListSchema is the one function here that builds a new value on every
 * call. agentNoteSchema is reused inside the note output, the note history output and the context
 * output elsewhere.
 */
#include "TavroMCP/AnnotationToolSchemas.h"

#include "TavroMCP/ToolSchemaPieces.h"

namespace tavro::server {
namespace {

using platform::Json;

Json nonEmptyStringList() { return arraySchema(nonEmptyStringSchema()); }

// Adds "minItems": 1, so the add and remove note inputs reject an empty array. The set inputs use
// nonEmptyStringList without a minimum, so an empty list is still accepted there.
Json nonEmptyStringListOfAtLeastOne() {
  Json schema = nonEmptyStringList();
  schema["minItems"] = 1;
  return schema;
}

// Plain string items with no length rule, used for output lists.
Json stringList() { return arraySchema(typeSchema("string")); }

Json historyInputProperties() {
  // Shared by all three history inputs; `before_revision`, when present, must be 1 or more.
  return Json::object(
      {{"limit", historyLimitSchema()}, {"before_revision", Json::object({{"type", "integer"}, {"minimum", 1}})}});
}

// The history outputs of one conversation: agent notes or speaker names.
Json conversationHistoryOutputSchema(const char* valueKey, const Json& itemSchema) {
  // Every listed key is required, including the runtime `valueKey` ("agent_notes" or
  // "speaker_names"). That key also names the per-revision array built by revisionListSchema.
  return successOrError(closedObjectSchema(
      Json::object({
          {"conversation_id", typeSchema("string")},
          {"status", statusSchema()},
          {"potentially_incomplete", typeSchema("boolean")},
          {valueKey, arraySchema(itemSchema)},
          {"revisions", revisionListSchema(valueKey, itemSchema)},
          {"has_more", typeSchema("boolean")},
      }),
      {"conversation_id", "status", "potentially_incomplete", valueKey, "revisions", "has_more"}));
}

}  // namespace

// `valueKey` is only known at run time, so it is inserted after the fixed properties rather than
// in the initializer list.
Json revisionListSchema(const std::string& valueKey, const Json& itemSchema) {
  Json properties = Json::object({
      {"revision", typeSchema("integer")},
      {"created_at", timestampSchema()},
      {"client", nullableStringSchema()},
  });
  properties[valueKey] = arraySchema(itemSchema);
  // Builds `item` with three required keys, then appends `valueKey` to its "required" array. For
  // "boosted_phrases", required becomes [revision, created_at, client, boosted_phrases].
  Json item = closedObjectSchema(std::move(properties), {"revision", "created_at", "client"});
  item["required"].push_back(valueKey);
  return arraySchema(std::move(item));
}

const Json& agentNoteSchema() {
  static const Json value = closedObjectSchema(
      Json::object({
          {"id", typeSchema("string")},
          {"created_at", timestampSchema()},
          {"client", nullableStringSchema()},
          {"kind", noteKindSchema()},
          {"text", typeSchema("string")},
      }),
      {"id", "created_at", "client", "kind", "text"});
  return value;
}

const Json& setBoostedPhrasesInputSchema() {
  static const Json value =
      closedObjectSchema(Json::object({{"boosted_phrases", nonEmptyStringList()}}), {"boosted_phrases"});
  return value;
}

const Json& setAgentNotesInputSchema() {
  // Built in a lambda so the nested note object and the oneOf entry exist only while the cached
  // value is made.
  static const Json value = [] {
    // Of the three keys, only `text` is required, so `id` and `kind` may be left out of a note
    // object.
    const Json noteObject = closedObjectSchema(
        Json::object({{"id", nonEmptyStringSchema()}, {"kind", noteKindSchema()}, {"text", nonEmptyStringSchema()}}),
        {"text"});
    // An entry is either the note's text or a note object.
    const Json entry = Json::object({{"oneOf", Json::array({nonEmptyStringSchema(), noteObject})}});
    return closedObjectSchema(
        Json::object({{"conversation_id", nonEmptyStringSchema()}, {"agent_notes", arraySchema(entry)}}),
        {"conversation_id", "agent_notes"});
  }();
  return value;
}

const Json& setSpeakerNamesInputSchema() {
  static const Json value = closedObjectSchema(
      Json::object({{"conversation_id", nonEmptyStringSchema()}, {"speaker_names", nonEmptyStringList()}}),
      {"conversation_id", "speaker_names"});
  return value;
}

const Json& addAgentNotesInputSchema() {
  static const Json value = closedObjectSchema(Json::object({
                                                   {"conversation_id", nonEmptyStringSchema()},
                                                   {"notes", nonEmptyStringListOfAtLeastOne()},
                                                   {"kind", noteKindSchema()},
                                               }),
                                               {"conversation_id", "notes"});
  return value;
}

const Json& removeAgentNotesInputSchema() {
  static const Json value = closedObjectSchema(
      Json::object({{"conversation_id", nonEmptyStringSchema()}, {"note_ids", nonEmptyStringListOfAtLeastOne()}}),
      {"conversation_id", "note_ids"});
  return value;
}

// `conversation_id` is required here; `limit` and `before_revision` stay optional.
const Json& agentNotesHistoryInputSchema() {
  static const Json value = [] {
    Json properties = historyInputProperties();
    properties["conversation_id"] = nonEmptyStringSchema();
    return closedObjectSchema(std::move(properties), {"conversation_id"});
  }();
  return value;
}

// Returns the very same object as agentNotesHistoryInputSchema, so any change there changes this
// tool's published input too.
const Json& speakerNamesHistoryInputSchema() { return agentNotesHistoryInputSchema(); }

const Json& boostedPhrasesHistoryInputSchema() {
  // No required keys and no `conversation_id`: every property is optional.
  static const Json value = closedObjectSchema(historyInputProperties());
  return value;
}

const Json& boostedPhrasesOutputSchema() {
  static const Json value =
      successOrError(closedObjectSchema(Json::object({{"boosted_phrases", stringList()}}), {"boosted_phrases"}));
  return value;
}

const Json& agentNotesOutputSchema() {
  // `note_count` may be 0, and all three keys are required.
  static const Json value = successOrError(closedObjectSchema(
      Json::object({
          {"agent_notes", arraySchema(agentNoteSchema())},
          {"note_count", Json::object({{"type", "integer"}, {"minimum", 0}})},
          {"revision", typeSchema("integer")},
      }),
      {"agent_notes", "note_count", "revision"}));
  return value;
}

const Json& speakerNamesOutputSchema() {
  static const Json value =
      successOrError(closedObjectSchema(Json::object({{"speaker_names", stringList()}}), {"speaker_names"}));
  return value;
}

const Json& agentNotesHistoryOutputSchema() {
  static const Json value = conversationHistoryOutputSchema("agent_notes", agentNoteSchema());
  return value;
}

const Json& speakerNamesHistoryOutputSchema() {
  static const Json value = conversationHistoryOutputSchema("speaker_names", typeSchema("string"));
  return value;
}

// Unlike the two conversation histories, this one has no `conversation_id`, `status` or
// `potentially_incomplete` fields.
const Json& boostedPhrasesHistoryOutputSchema() {
  static const Json value = successOrError(closedObjectSchema(
      Json::object({
          {"boosted_phrases", stringList()},
          {"revisions", revisionListSchema("boosted_phrases", typeSchema("string"))},
          {"has_more", typeSchema("boolean")},
      }),
      {"boosted_phrases", "revisions", "has_more"}));
  return value;
}

}  // namespace tavro::server
