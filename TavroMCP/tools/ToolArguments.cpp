/*
 * Implements the argument readers. Each one looks its key up with find, which treats a non-object
 * as keyless, checks the JSON type, and then returns the value, a default or nothing, or throws.
 * Every failure goes through fail as ConversationStoreError::invalidArguments, so all readers
 * share one error path. The enum readers share parseRawValue and build their messages from
 * allCases. The unknown-field message sorts its key lists with joined.
 */
#include "TavroMCP/tools/ToolArguments.h"

#include <algorithm>

#include "memory/ConversationStoreError.h"
#include "platform/TimeFormat.h"

namespace tavro::tools {

namespace {

using memory::ConversationStoreError;
using memory::InvalidArgumentReason;
using platform::Json;

// Every reader error ends here. Because it is noreturn, a value-returning reader may end with a
// call to it and no return statement.
[[noreturn]] void fail(InvalidArgumentReason reason, std::string message) {
  throw ConversationStoreError::invalidArguments(reason, std::move(message));
}

// The value at `key`, or null when absent. A non-object has no keys.
const Json* find(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// Takes the vector by value so it can sort its own copy; for example {"b", "a"} gives "a, b". An
// empty vector gives an empty string.
std::string joined(std::vector<std::string> texts) {
  // std::string compares bytes as unsigned char, which for UTF-8 is code-point order.
  std::ranges::sort(texts);
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

template <class Enum>
std::string rawValuesJoined() {
  std::string out;
  for (const Enum value : memory::allCases<Enum>()) {
    if (!out.empty()) out += ", ";
    out += memory::rawValue(value);
  }
  return out;
}

// The get runs only after isInt64 has passed, so it never converts a fraction or an out-of-range
// number.
std::int64_t integerValue(const Json& value, std::string_view key) {
  if (!platform::isInt64(value)) fail(InvalidArgumentReason::wrongType, std::string(key) + " must be an integer.");
  return value.get<std::int64_t>();
}

// Shared by the required readers, so an absent key and a key of the wrong type both report
// missing_field.
[[noreturn]] void required(std::string_view key) {
  fail(InvalidArgumentReason::missingField, std::string(key) + " is required.");
}

}  // namespace

void rejectUnknownArguments(const Json& arguments, ArgumentKeys accepted) {
  // A non-object has no keys, so nothing is unknown. The later readers then find every key absent.
  if (!arguments.is_object()) return;
  std::vector<std::string> unknown;
  for (const auto& [key, value] : arguments.items()) {
    // A linear search for each key; the accepted lists hold at most seven entries.
    if (std::ranges::find(accepted, std::string_view(key)) == accepted.end()) unknown.push_back(key);
  }
  if (unknown.empty()) return;
  // Accepted {limit, cursor} with unknown {z, a} yields "Unknown field a, z. This tool accepts:
  // cursor, limit."; an empty accepted list prints none instead of a blank.
  const std::string acceptedText =
      accepted.empty() ? "none" : joined(std::vector<std::string>(accepted.begin(), accepted.end()));
  fail(InvalidArgumentReason::unknownField,
       "Unknown field " + joined(std::move(unknown)) + ". This tool accepts: " + acceptedText + ".");
}

std::int64_t integerArgument(const Json& arguments, std::string_view key, std::int64_t defaultValue) {
  const Json* value = find(arguments, key);
  // Only absence yields defaultValue; a key holding null is checked and fails.
  return value ? integerValue(*value, key) : defaultValue;
}

std::optional<std::int64_t> optionalIntegerArgument(const Json& arguments, std::string_view key) {
  const Json* value = find(arguments, key);
  if (!value) return std::nullopt;
  return integerValue(*value, key);
}

std::optional<bool> booleanArgument(const Json& arguments, std::string_view key) {
  const Json* value = find(arguments, key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) fail(InvalidArgumentReason::wrongType, std::string(key) + " must be a boolean.");
  return value->get<bool>();
}

std::optional<memory::TimePoint> parseTimestampArgument(const Json& arguments, std::string_view key) {
  const Json* value = find(arguments, key);
  if (!value) return std::nullopt;
  // milliseconds stays empty for a non-string, so a number or null takes the same wrong_type
  // failure as an unparseable string.
  std::optional<double> milliseconds;
  if (value->is_string()) milliseconds = platform::parseRFC3339(value->get_ref<const std::string&>());
  if (!milliseconds) fail(InvalidArgumentReason::wrongType, std::string(key) + " must be an RFC 3339 UTC timestamp.");
  return *milliseconds;
}

memory::ConversationTranscript transcriptArgument(const Json& arguments) {
  const Json* value = find(arguments, "transcript");
  // Only absence defaults to final; a string that is unknown, or any other present value, falls
  // through to fail.
  if (!value) return memory::ConversationTranscript::final;
  if (value->is_string()) {
    if (const auto transcript =
            memory::parseRawValue<memory::ConversationTranscript>(value->get_ref<const std::string&>())) {
      return *transcript;
    }
  }
  fail(InvalidArgumentReason::wrongType,
       "transcript must be one of " + rawValuesJoined<memory::ConversationTranscript>() + ".");
}

std::optional<memory::AgentNoteKind> noteKindArgument(const Json* value) {
  // Unlike the other readers, null counts as absent here. agentNoteDraft relies on this when it
  // passes find's result straight in.
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string()) {
    if (const auto kind = memory::parseRawValue<memory::AgentNoteKind>(value->get_ref<const std::string&>())) {
      return kind;
    }
  }
  fail(InvalidArgumentReason::wrongType, "kind must be one of " + rawValuesJoined<memory::AgentNoteKind>() + ".");
}

memory::AgentNoteDraft agentNoteDraft(const Json& entry) {
  // A bare string skips every key check.
  if (entry.is_string()) return memory::AgentNoteDraft::fromText(entry.get<std::string>());
  if (!entry.is_object()) {
    fail(InvalidArgumentReason::wrongType, "agent_notes must be an array of strings or of {text, id, kind} objects.");
  }
  // The key check runs before the text check, so an object with a stray key and no text reports
  // unknown_field.
  for (const auto& [key, value] : entry.items()) {
    if (std::ranges::find(kAgentNoteEntryKeys, std::string_view(key)) == kAgentNoteEntryKeys.end()) {
      fail(InvalidArgumentReason::unknownField, "Unknown agent_notes field " + key + ".");
    }
  }
  const Json* text = find(entry, "text");
  if (!text || !text->is_string()) fail(InvalidArgumentReason::missingField, "Each agent note needs a text field.");
  memory::AgentNoteDraft draft{.id = std::nullopt, .kind = std::nullopt, .text = text->get<std::string>()};
  // An id of any other type is dropped without an error, and draft.id stays empty.
  if (const Json* id = find(entry, "id"); id && id->is_string()) draft.id = id->get<std::string>();
  // find may return null here, and noteKindArgument turns both an absent and a null kind into
  // nothing.
  draft.kind = noteKindArgument(find(entry, "kind"));
  return draft;
}

std::string requiredStringArgument(const Json& arguments, std::string_view key) {
  const Json* value = find(arguments, key);
  // required never returns, so the dereference below only runs for a string.
  if (!value || !value->is_string()) required(key);
  return value->get<std::string>();
}

std::vector<std::string> requiredStringArrayArgument(const Json& arguments, std::string_view key) {
  const Json* value = find(arguments, key);
  // An empty array passes and gives an empty vector.
  if (!value || !value->is_array()) required(key);
  std::vector<std::string> strings;
  strings.reserve(value->size());
  // The first non-string throws, and the strings already read are discarded.
  for (const Json& element : *value) {
    if (!element.is_string()) {
      fail(InvalidArgumentReason::wrongType, std::string(key) + " must be an array of strings.");
    }
    strings.push_back(element.get<std::string>());
  }
  return strings;
}

std::vector<memory::AgentNoteDraft> agentNoteDraftsArgument(const Json& arguments) {
  const Json* value = find(arguments, "agent_notes");
  if (!value || !value->is_array()) required("agent_notes");
  std::vector<memory::AgentNoteDraft> drafts;
  drafts.reserve(value->size());
  // The drafts are read in order, and the first bad entry aborts the whole list.
  for (const Json& entry : *value) drafts.push_back(agentNoteDraft(entry));
  return drafts;
}

std::optional<std::string> optionalStringArgument(const Json& arguments, std::string_view key) {
  const Json* value = find(arguments, key);
  // A wrong type is not an error here; a numeric anchor or cursor is read as absent.
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<memory::ConversationStatus> statusFilterArgument(const Json& arguments) {
  const Json* value = find(arguments, "status");
  // Only absence gives nothing; a null status falls through to fail.
  if (!value) return std::nullopt;
  if (value->is_string()) {
    if (const auto status = memory::parseRawValue<memory::ConversationStatus>(value->get_ref<const std::string&>())) {
      return status;
    }
  }
  fail(InvalidArgumentReason::wrongType, "status must be a known conversation status.");
}

std::optional<std::string> continuationCursor(const Json& arguments) {
  const Json* cursor = find(arguments, "cursor");
  // A non-string cursor is not a continuation, so the handler treats the call as a fresh request
  // with its other arguments.
  if (!cursor || !cursor->is_string()) return std::nullopt;
  // The count includes cursor itself, so a size of 1 means cursor alone; {cursor, limit} has size
  // 2 and fails.
  if (arguments.size() != 1) {
    fail(InvalidArgumentReason::cursorWithFilters, "A continuation request contains only cursor.");
  }
  return cursor->get<std::string>();
}

}  // namespace tavro::tools
