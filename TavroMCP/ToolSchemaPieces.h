#pragma once

#include <initializer_list>

#include "platform/Json.h"

// The pieces every published tool schema is assembled from, and the few builders that assemble
// them. The named pieces are built on first use under a one-time guard and never change; the
// returned references stay valid for the life of the process and may be read from any thread.
// Every number in them is a JSON integer. None of them throws after its first successful call.
namespace tavro::server {

// --- Builders (no state; return a fresh value) ---

// {"type": type}.
platform::Json typeSchema(const char* type);

// {"type":"array","items": items}.
platform::Json arraySchema(platform::Json items);

// {"type":"object","properties": properties,"required":[...],"additionalProperties":false}, the
// names of `required` in the order given. With no required names the "required" key is left out
// (never written as an empty array).
platform::Json closedObjectSchema(platform::Json properties, std::initializer_list<const char*> required = {});

// The nullable form {"oneOf":[schema,{"type":"null"}]}, the schema first.
platform::Json nullable(platform::Json schema);

// The published output schema of a tool: {"type":"object","oneOf":[success, the error envelope
// schema]}, the success schema first and nothing else beside them.
platform::Json successOrError(platform::Json success);

// --- Named pieces ---

// The structured content of a failed call: {"error": the tool error object}, the error object's
// nine keys as properties, "code", "message" and "retryable" required.
const platform::Json& errorEnvelopeSchema();

// `limit` of the listing and search tools: integer 1 to 50, default 10.
const platform::Json& pageLimitSchema();

// `limit` of the history tools: integer 1 to 100, default 20.
const platform::Json& historyLimitSchema();

// {"type":"string","format":"date-time"}.
const platform::Json& timestampSchema();

// The nullable form of {"type":"string"}, {"type":"integer"} and {"type":"integer","minimum":0}.
const platform::Json& nullableStringSchema();
const platform::Json& nullableIntegerSchema();
const platform::Json& nullableCountSchema();

// The nullable form of the meeting-metadata object (two nullable speaker counts and the manual
// notes, manual typos and speaker names as string arrays, all five required).
const platform::Json& meetingMetadataSchema();

// A string enum of the conversation statuses in their declared order.
const platform::Json& statusSchema();

// {"type":["string","null"],"enum":[the four note kinds..., null]}.
const platform::Json& noteKindSchema();

// {"type":"string","minLength":1}.
const platform::Json& nonEmptyStringSchema();

}  // namespace tavro::server
