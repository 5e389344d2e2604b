#pragma once

// The readers through which every tool handler takes its input from the `arguments` object of a
// tools/call request. They check presence and JSON type only; ranges, query contents, cursors,
// anchors and note ids are judged by the store operation that the handler calls afterwards.
//
// Every failure is a memory::ConversationStoreError::invalidArguments carrying its reason and
// message, which reach the client and the logs unchanged. Absent and null are different: a key
// holding null is a value of the wrong type everywhere except for a note `kind`.
//
// `arguments` is the request's arguments object; any other JSON value is read as an object
// without keys. All functions are pure and thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/MemoryModel.h"
#include "platform/Json.h"

namespace tavro::tools {

// The argument keys each tool accepts (order does not matter: messages sort them).
using ArgumentKeys = std::span<const std::string_view>;
inline constexpr std::array<std::string_view, 1> kGetUsageGuideArguments{"topic"};
inline constexpr std::array<std::string_view, 7> kListConversationsArguments{
    "limit", "after", "before", "min_characters", "status", "has_notes", "cursor"};
inline constexpr std::array<std::string_view, 5> kSearchConversationsArguments{"query", "limit", "after", "before",
                                                                               "cursor"};
inline constexpr std::array<std::string_view, 5> kGetConversationContextArguments{
    "conversation_id", "anchor", "cursor", "max_characters", "transcript"};
inline constexpr std::array<std::string_view, 0> kGetBoostedPhrasesArguments{};
inline constexpr std::array<std::string_view, 1> kSetBoostedPhrasesArguments{"boosted_phrases"};
inline constexpr std::array<std::string_view, 2> kSetAgentNotesArguments{"conversation_id", "agent_notes"};
inline constexpr std::array<std::string_view, 2> kSetSpeakerNamesArguments{"conversation_id", "speaker_names"};
inline constexpr std::array<std::string_view, 3> kAddAgentNotesArguments{"conversation_id", "notes", "kind"};
inline constexpr std::array<std::string_view, 2> kRemoveAgentNotesArguments{"conversation_id", "note_ids"};
inline constexpr std::array<std::string_view, 3> kGetAgentNotesHistoryArguments{"conversation_id", "limit",
                                                                                "before_revision"};
inline constexpr std::array<std::string_view, 3> kGetSpeakerNamesHistoryArguments{"conversation_id", "limit",
                                                                                  "before_revision"};
inline constexpr std::array<std::string_view, 2> kGetBoostedPhrasesHistoryArguments{"limit", "before_revision"};
inline constexpr std::array<std::string_view, 2> kGetAttachmentArguments{"conversation_id", "attachment_id"};
// The keys of one object entry of `agent_notes`.
inline constexpr std::array<std::string_view, 3> kAgentNoteEntryKeys{"id", "kind", "text"};

// Returns when every key of `arguments` is in `accepted`. Otherwise throws unknown_field
// "Unknown field <unknown keys>. This tool accepts: <accepted keys, or none>.", both lists sorted
// by code point and joined with ", ". Every handler calls it before reading any argument, so an
// unaccepted key wins over every other argument error.
void rejectUnknownArguments(const platform::Json& arguments, ArgumentKeys accepted);

// The integer at `key`, or `defaultValue` when the key is absent. A JSON number is an integer
// only when it holds a whole value that fits 64 signed bits and was written without a fraction
// or exponent (10.0 is not). Anything else, null included, throws wrong_type
// "<key> must be an integer.".
std::int64_t integerArgument(const platform::Json& arguments, std::string_view key, std::int64_t defaultValue);

// Nothing when `key` is absent; otherwise as integerArgument.
std::optional<std::int64_t> optionalIntegerArgument(const platform::Json& arguments, std::string_view key);

// Nothing when `key` is absent; the value of a JSON boolean; anything else throws wrong_type
// "<key> must be a boolean.".
std::optional<bool> booleanArgument(const platform::Json& arguments, std::string_view key);

// Nothing when `key` is absent; the instant of an RFC 3339 date-time string with or without
// fractional seconds ("2025-01-02T03:04:05Z", "2025-01-02T03:04:05.678Z", numeric offsets
// applied). A string that does not parse, or any other value, throws wrong_type
// "<key> must be an RFC 3339 UTC timestamp.".
std::optional<memory::TimePoint> parseTimestampArgument(const platform::Json& arguments, std::string_view key);

// The `transcript` key: final when absent; the transcript named exactly (case-sensitive) by the
// string "final" or "live"; anything else throws wrong_type "transcript must be one of final, live.".
memory::ConversationTranscript transcriptArgument(const platform::Json& arguments);

// The value of a `kind` key, `value` null when the key is absent. Nothing when absent or JSON
// null; the kind named exactly by its string value; anything else throws wrong_type
// "kind must be one of summary, decision, action_item, question.".
std::optional<memory::AgentNoteKind> noteKindArgument(const platform::Json* value);

// One element of `agent_notes`: a string is a draft with that text; an object may hold only
// `id`, `kind` and `text` (the first other key, in sorted order, throws unknown_field
// "Unknown agent_notes field <key>."), needs a string `text` (else missing_field "Each agent note
// needs a text field."), takes a string `id` (an id of any other type is ignored) and reads `kind`
// with noteKindArgument. Any other value throws wrong_type
// "agent_notes must be an array of strings or of {text, id, kind} objects.". Texts are passed on
// unchanged: the store trims and checks them.
memory::AgentNoteDraft agentNoteDraft(const platform::Json& entry);

// --- Reading rules the handlers apply inline ---

// The string at `key`. Absent or not a string throws missing_field "<key> is required.".
std::string requiredStringArgument(const platform::Json& arguments, std::string_view key);

// The strings of the array at `key`, in order and unchanged (an empty array is valid). Absent or
// not an array throws missing_field "<key> is required."; the first element that is not a string
// throws wrong_type "<key> must be an array of strings.".
std::vector<std::string> requiredStringArrayArgument(const platform::Json& arguments, std::string_view key);

// The `agent_notes` array read element by element with agentNoteDraft, stopping at the first
// failure. Absent or not an array throws missing_field "agent_notes is required.".
std::vector<memory::AgentNoteDraft> agentNoteDraftsArgument(const platform::Json& arguments);

// The string at `key`; nothing when the key is absent or holds any other value (null included).
std::optional<std::string> optionalStringArgument(const platform::Json& arguments, std::string_view key);

// The `status` filter: nothing when absent; the status named exactly by a string; anything else
// throws wrong_type "status must be a known conversation status.".
std::optional<memory::ConversationStatus> statusFilterArgument(const platform::Json& arguments);

// The continuation test of the paged tools. When `cursor` holds a string and is the only key,
// returns that cursor (the call continues a listing or search); when it holds a string beside any
// other key, whatever that key's value, throws cursor_with_filters "A continuation request
// contains only cursor."; otherwise (no cursor, or one of another type) returns nothing.
std::optional<std::string> continuationCursor(const platform::Json& arguments);

}  // namespace tavro::tools
