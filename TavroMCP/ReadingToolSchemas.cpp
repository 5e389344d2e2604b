#include "TavroMCP/ReadingToolSchemas.h"

#include "TavroMCP/AnnotationToolSchemas.h"
#include "TavroMCP/ToolSchemaPieces.h"
#include "memory/MemoryModel.h"

namespace tavro::server {
namespace {

using platform::Json;

Json integerAtLeast(int minimum) { return Json::object({{"type", "integer"}, {"minimum", minimum}}); }

Json transcriptSchema() {
  Json names = Json::array();
  for (const memory::ConversationTranscript transcript : memory::allCases<memory::ConversationTranscript>()) {
    names.push_back(std::string(memory::rawValue(transcript)));
  }
  return Json::object({{"type", "string"}, {"enum", std::move(names)}});
}

// The properties a list item and a search match share.
Json conversationItemProperties() {
  return Json::object({
      {"conversation_id", typeSchema("string")},
      {"started_at", timestampSchema()},
      {"ended_at", nullableStringSchema()},
      {"duration_seconds", nullableIntegerSchema()},
      {"status", statusSchema()},
      {"audio_source_mode", typeSchema("string")},
      {"meeting_metadata", meetingMetadataSchema()},
      {"note_count", integerAtLeast(0)},
      {"character_count", typeSchema("integer")},
  });
}

}  // namespace

// The listing and search inputs accept either filters or a cursor, never both, and the context
// input an anchor or a cursor, never both. Each is still published as one flat object with no root
// "oneOf", "not" or other combinator: OpenAI's function calling refuses a tool whose parameters
// have "oneOf", "anyOf", "allOf", "enum" or "not" at the top level, the Anthropic Messages API
// refuses the first three, and clients that hand our schemas on as they are then fail the whole
// request or drop the tool. The argument reader and the store refuse both mixes themselves, with
// their own messages. No listing or search property is required: a cursor alone is a valid call.
const Json& listConversationsInputSchema() {
  static const Json value = closedObjectSchema(Json::object({
      {"limit", pageLimitSchema()},
      {"after", timestampSchema()},
      {"before", timestampSchema()},
      {"min_characters", integerAtLeast(1)},
      {"status", statusSchema()},
      {"has_notes", typeSchema("boolean")},
      {"cursor", nonEmptyStringSchema()},
  }));
  return value;
}

const Json& searchConversationsInputSchema() {
  static const Json value = closedObjectSchema(Json::object({
      {"query", nonEmptyStringSchema()},
      {"limit", pageLimitSchema()},
      {"after", timestampSchema()},
      {"before", timestampSchema()},
      {"cursor", nonEmptyStringSchema()},
  }));
  return value;
}

const Json& conversationContextInputSchema() {
  static const Json value = closedObjectSchema(
      Json::object({
          {"conversation_id", nonEmptyStringSchema()},
          {"anchor", nonEmptyStringSchema()},
          {"cursor", nonEmptyStringSchema()},
          {"max_characters", Json::object({{"type", "integer"}, {"minimum", 1}, {"maximum", 20000}})},
          {"transcript", transcriptSchema()},
      }),
      {"conversation_id"});
  return value;
}

const Json& emptyArgumentsSchema() {
  static const Json value = closedObjectSchema(Json::object());
  return value;
}

const Json& getAttachmentInputSchema() {
  static const Json value = closedObjectSchema(
      Json::object({{"conversation_id", nonEmptyStringSchema()}, {"attachment_id", nonEmptyStringSchema()}}),
      {"conversation_id", "attachment_id"});
  return value;
}

const Json& listConversationItemSchema() {
  static const Json value =
      closedObjectSchema(conversationItemProperties(),
                         {"conversation_id", "started_at", "ended_at", "duration_seconds", "status",
                          "audio_source_mode", "meeting_metadata", "note_count", "character_count"});
  return value;
}

const Json& searchMatchItemSchema() {
  static const Json value = [] {
    Json properties = conversationItemProperties();
    properties["boosted_words"] = arraySchema(typeSchema("string"));
    properties["excerpt"] = Json::object({{"type", "string"}, {"maxLength", 600}});
    properties["anchor"] = nullableStringSchema();
    // `anchor` is written on every match (null off the transcript) but not required.
    return closedObjectSchema(std::move(properties),
                              {"conversation_id", "started_at", "ended_at", "duration_seconds", "status",
                               "audio_source_mode", "boosted_words", "meeting_metadata", "note_count",
                               "character_count", "excerpt"});
  }();
  return value;
}

const Json& listConversationsOutputSchema() {
  static const Json value = successOrError(closedObjectSchema(
      Json::object({{"conversations", arraySchema(listConversationItemSchema())},
                    {"next_cursor", nullableStringSchema()}}),
      {"conversations", "next_cursor"}));
  return value;
}

const Json& searchConversationsOutputSchema() {
  static const Json value = successOrError(closedObjectSchema(
      Json::object({{"matches", arraySchema(searchMatchItemSchema())}, {"next_cursor", nullableStringSchema()}}),
      {"matches", "next_cursor"}));
  return value;
}

const Json& conversationContextOutputSchema() {
  static const Json value = successOrError(closedObjectSchema(
      Json::object({
          {"conversation_id", typeSchema("string")},
          {"started_at", timestampSchema()},
          {"ended_at", nullableStringSchema()},
          {"status", statusSchema()},
          {"body_format", typeSchema("string")},
          {"body_revision", typeSchema("integer")},
          {"agent_notes", arraySchema(agentNoteSchema())},
          {"context", Json::object({{"type", "string"}, {"maxLength", 20000}})},
          {"potentially_incomplete", typeSchema("boolean")},
          {"next_cursor", nullableStringSchema()},
      }),
      {"conversation_id", "started_at", "ended_at", "status", "body_format", "body_revision", "agent_notes",
       "context", "potentially_incomplete", "next_cursor"}));
  return value;
}

const Json& attachmentOutputSchema() {
  static const Json value = successOrError(closedObjectSchema(
      Json::object({
          {"conversation_id", typeSchema("string")},
          {"attachment_id", typeSchema("string")},
          {"filename", typeSchema("string")},
          {"media_type", typeSchema("string")},
          {"byte_count", integerAtLeast(0)},
      }),
      {"conversation_id", "attachment_id", "filename", "media_type", "byte_count"}));
  return value;
}

}  // namespace tavro::server
