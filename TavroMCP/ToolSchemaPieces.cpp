/*
 * Builds the JSON Schema fragments that the tool definitions are assembled from. The builders
 * return a fresh value on each call. The named pieces are function-local statics: they are
 * initialised once on first use, under C++'s one-time initialisation guarantee, and are returned
 * by reference. Some pieces are composed from others: the meeting metadata uses the count piece
 * and the builders, and the output wrapper embeds the error envelope. `statusSchema` takes its
 * values from the memory model's status enum.
 */
#include "TavroMCP/ToolSchemaPieces.h"

#include "memory/MemoryModel.h"

namespace tavro::server {

using platform::Json;

Json typeSchema(const char* type) { return Json::object({{"type", type}}); }

Json arraySchema(Json items) { return Json::object({{"type", "array"}, {"items", std::move(items)}}); }

// The "required" key is added only when names are given: `closedObjectSchema(p)` gives three keys,
// while `closedObjectSchema(p, {"a","b"})` adds `"required":["a","b"]`.
Json closedObjectSchema(Json properties, std::initializer_list<const char*> required) {
  Json schema =
      Json::object({{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}});
  if (required.size() > 0) {
    Json names = Json::array();
    for (const char* name : required) names.push_back(name);
    schema["required"] = std::move(names);
  }
  return schema;
}

// For example, `nullable(typeSchema("string"))` gives
// `{"oneOf":[{"type":"string"},{"type":"null"}]}`.
Json nullable(Json schema) { return Json::object({{"oneOf", Json::array({std::move(schema), typeSchema("null")})}}); }

Json successOrError(Json success) {
  return Json::object({{"type", "object"}, {"oneOf", Json::array({std::move(success), errorEnvelopeSchema()})}});
}

const Json& errorEnvelopeSchema() {
  // Both levels set `additionalProperties` to false, so an envelope with any key besides `error`,
  // or an error object with a key outside these nine, does not validate.
  static const Json value = [] {
    const Json error = closedObjectSchema(
        Json::object({
            {"code", typeSchema("string")},
            {"message", typeSchema("string")},
            {"retryable", typeSchema("boolean")},
            {"mcp_server_version", typeSchema("string")},
            {"database_schema_version", typeSchema("integer")},
            {"minimum_reader_schema_version", typeSchema("integer")},
            {"supported_reader_schema_version", typeSchema("integer")},
            {"reconnect_sufficient", typeSchema("boolean")},
            {"recovery_action", typeSchema("string")},
        }),
        {"code", "message", "retryable"});
    return closedObjectSchema(Json::object({{"error", error}}), {"error"});
  }();
  return value;
}

const Json& pageLimitSchema() {
  // Listing and search pages: 1 to 50, defaulting to 10.
  static const Json value = Json::object({{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"default", 10}});
  return value;
}

const Json& historyLimitSchema() {
  static const Json value = Json::object({{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"default", 20}});
  return value;
}

const Json& timestampSchema() {
  static const Json value = Json::object({{"type", "string"}, {"format", "date-time"}});
  return value;
}

const Json& nullableStringSchema() {
  static const Json value = nullable(typeSchema("string"));
  return value;
}

const Json& nullableIntegerSchema() {
  static const Json value = nullable(typeSchema("integer"));
  return value;
}

const Json& nullableCountSchema() {
  // The count forbids negatives; null is still allowed through `nullable`.
  static const Json value = nullable(Json::object({{"type", "integer"}, {"minimum", 0}}));
  return value;
}

const Json& meetingMetadataSchema() {
  // All five keys must be present, but the two counts may hold null, and the whole object may
  // itself be null.
  static const Json value = nullable(closedObjectSchema(
      Json::object({
          {"detected_near_end_speaker_count", nullableCountSchema()},
          {"detected_far_end_speaker_count", nullableCountSchema()},
          {"manual_notes", arraySchema(typeSchema("string"))},
          {"manual_typos", arraySchema(typeSchema("string"))},
          {"speaker_names", arraySchema(typeSchema("string"))},
      }),
      {"detected_near_end_speaker_count", "detected_far_end_speaker_count", "manual_notes", "manual_typos",
       "speaker_names"}));
  return value;
}

const Json& statusSchema() {
  static const Json value = [] {
    Json statuses = Json::array();
    // The enum follows the order of `allCases` and uses each status's `rawValue` string.
    for (const memory::ConversationStatus status : memory::allCases<memory::ConversationStatus>()) {
      statuses.push_back(std::string(memory::rawValue(status)));
    }
    return Json::object({{"type", "string"}, {"enum", std::move(statuses)}});
  }();
  return value;
}

const Json& noteKindSchema() {
  // Null must appear both in the type list and in the enum; if it were missing from either, a null
  // note kind would fail validation.
  static const Json value = Json::object({
      {"type", Json::array({"string", "null"})},
      {"enum", Json::array({"summary", "decision", "action_item", "question", nullptr})},
  });
  return value;
}

const Json& nonEmptyStringSchema() {
  static const Json value = Json::object({{"type", "string"}, {"minLength", 1}});
  return value;
}

}  // namespace tavro::server
