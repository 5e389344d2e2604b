// The tool argument readers on any JSON value a client may send as `arguments`. Every reader
// either returns what its contract says for that value or refuses with invalidArguments and one
// of its own reasons; no other error escapes. The input is the JSON text of the arguments; texts
// that do not parse never reach the readers (the protocol layer refuses them).

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TavroMCP/tools/ToolArguments.h"
#include "fuzz/FuzzCheck.h"
#include "memory/ConversationStoreError.h"
#include "platform/Json.h"
#include "platform/TimeFormat.h"

namespace {

using tavro::fuzz::require;
using tavro::memory::ConversationStoreError;
using tavro::memory::InvalidArgumentReason;
using tavro::platform::Json;
namespace tools = tavro::tools;

// The key set of each tool: every set is checked by checkUnknownKeys, and their union gives keys
// that checkKeyReaders probes even when the input lacks them, so absent-key paths are always
// exercised.
const tools::ArgumentKeys kToolKeys[] = {
    tools::kGetUsageGuideArguments,          tools::kListConversationsArguments,
    tools::kSearchConversationsArguments,    tools::kGetConversationContextArguments,
    tools::kGetBoostedPhrasesArguments,      tools::kSetBoostedPhrasesArguments,
    tools::kSetAgentNotesArguments,          tools::kSetSpeakerNamesArguments,
    tools::kAddAgentNotesArguments,          tools::kRemoveAgentNotesArguments,
    tools::kGetAgentNotesHistoryArguments,   tools::kGetSpeakerNamesHistoryArguments,
    tools::kGetBoostedPhrasesHistoryArguments, tools::kGetAttachmentArguments,
};

// Whether `read` returned; a refusal must be invalidArguments with one of `reasons`.
bool accepted(const std::function<void()>& read, std::initializer_list<InvalidArgumentReason> reasons) {
  // Any exception other than ConversationStoreError is not caught here, so it leaves the fuzzer
  // entry point and ends the run as a failure.
  try {
    read();
    return true;
  } catch (const ConversationStoreError& error) {
    // A refusal passes only with case invalidArguments, a reason listed in `reasons` and a
    // non-empty message; integerArgument given "abc" must refuse with wrongType, not missingField.
    require(error.errorCase() == ConversationStoreError::Case::invalidArguments, "a reader failed with another case");
    require(std::find(reasons.begin(), reasons.end(), *error.reason()) != reasons.end(),
            "a reader refused with a reason that is not its own");
    require(!error.message().empty(), "a reader refused without a message");
    return false;
  }
}

// Null when `arguments` is not an object or lacks `key`; otherwise a pointer into `arguments`,
// valid only while it lives.
const Json* member(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// False for a null pointer or a non-array; an empty array is true, since the loop then rejects
// nothing, while ["a", 1] is false.
bool isStringArray(const Json* value) {
  if (value == nullptr || !value->is_array()) return false;
  for (const Json& element : *value) {
    if (!element.is_string()) return false;
  }
  return true;
}

// Works out each reader's verdict from the raw JSON member and requires the reader to match it
// and, where it accepts, to read the same value.
void checkKeyReaders(const Json& arguments, const std::string& key) {
  const Json* value = member(arguments, key);
  constexpr auto wrongType = InvalidArgumentReason::wrongType;
  constexpr auto missingField = InvalidArgumentReason::missingField;

  std::int64_t integer = 0;
  // An absent key counts as an integer because integerArgument then returns its default instead of
  // refusing.
  const bool isInteger = value == nullptr || tavro::platform::isInt64(*value);
  require(accepted([&] { integer = tools::integerArgument(arguments, key, -7); }, {wrongType}) == isInteger,
          "integerArgument judged a value against its contract");
  // {"limit": 3} must read 3; with "limit" absent the read must give the default -7 passed above.
  if (isInteger) require(integer == (value ? value->get<std::int64_t>() : -7), "integerArgument read another value");
  std::optional<std::int64_t> optionalInteger;
  require(accepted([&] { optionalInteger = tools::optionalIntegerArgument(arguments, key); }, {wrongType}) == isInteger,
          "optionalIntegerArgument judged a value against its contract");
  require(optionalInteger.has_value() == (isInteger && value != nullptr), "optionalIntegerArgument made up a value");

  std::optional<bool> boolean;
  // Only booleans and absence are accepted; the string "true" or the number 1 must be refused with
  // wrongType.
  require(accepted([&] { boolean = tools::booleanArgument(arguments, key); }, {wrongType}) ==
              (value == nullptr || value->is_boolean()),
          "booleanArgument judged a value against its contract");
  require(boolean.has_value() == (value != nullptr && value->is_boolean()), "booleanArgument made up a value");

  // The expected instant is what parseRFC3339 makes of a string member; a non-string or unparsable
  // string leaves it empty, so the reader must refuse unless the key is absent.
  const std::optional<double> instant =
      value != nullptr && value->is_string() ? tavro::platform::parseRFC3339(value->get<std::string>()) : std::nullopt;
  std::optional<double> timestamp;
  require(accepted([&] { timestamp = tools::parseTimestampArgument(arguments, key); }, {wrongType}) ==
              (value == nullptr || instant.has_value()),
          "parseTimestampArgument judged a value against its contract");
  // Both sides stay empty on refusal and on absence, so one comparison covers every case.
  require(timestamp == instant, "parseTimestampArgument read another instant");

  std::string text;
  require(accepted([&] { text = tools::requiredStringArgument(arguments, key); }, {missingField}) ==
              (value != nullptr && value->is_string()),
          "requiredStringArgument judged a value against its contract");
  std::vector<std::string> texts;
  require(accepted([&] { texts = tools::requiredStringArrayArgument(arguments, key); }, {missingField, wrongType}) ==
              isStringArray(value),
          "requiredStringArrayArgument judged a value against its contract");
  // Turning the read strings back into JSON checks order and content at once: ["b", "a"] read as
  // ["a", "b"] fails.
  if (isStringArray(value)) require(Json(texts) == *value, "requiredStringArrayArgument read other strings");
  // Not wrapped in accepted: this reader must never refuse, so an exception from it leaves the
  // fuzzer; a non-string value must give nothing.
  const std::optional<std::string> optionalText = tools::optionalStringArgument(arguments, key);
  require(optionalText.has_value() == (value != nullptr && value->is_string()),
          "optionalStringArgument judged a value against its contract");
}

void checkNamedReaders(const Json& arguments) {
  constexpr auto wrongType = InvalidArgumentReason::wrongType;
  // Matches whole strings exactly, so "Final" is not "final".
  const auto isOneOf = [](const Json* value, std::initializer_list<std::string_view> names) {
    return value != nullptr && value->is_string() &&
           std::find(names.begin(), names.end(), value->get<std::string>()) != names.end();
  };

  const Json* transcript = member(arguments, "transcript");
  require(accepted([&] { tools::transcriptArgument(arguments); }, {wrongType}) ==
              (transcript == nullptr || isOneOf(transcript, {"final", "live"})),
          "transcriptArgument judged a value against its contract");
  const Json* status = member(arguments, "status");
  require(accepted([&] { tools::statusFilterArgument(arguments); }, {wrongType}) ==
              (status == nullptr || isOneOf(status, {"recording", "finalizing", "ready", "interrupted", "degraded"})),
          "statusFilterArgument judged a value against its contract");
  const Json* kind = member(arguments, "kind");
  // noteKindArgument receives the member pointer itself, and an explicit JSON null counts as no
  // kind, unlike transcript and status where null is refused.
  require(accepted([&] { tools::noteKindArgument(kind); }, {wrongType}) ==
              (kind == nullptr || kind->is_null() || isOneOf(kind, {"summary", "decision", "action_item", "question"})),
          "noteKindArgument judged a value against its contract");

  const Json* cursor = member(arguments, "cursor");
  const bool continues = cursor != nullptr && cursor->is_string();
  std::optional<std::string> continued;
  // A string cursor is accepted only as the sole member: {"cursor": "x"} gives a cursor,
  // {"cursor": "x", "limit": 5} is refused with cursorWithFilters, and a non-string cursor is
  // ignored without refusal.
  require(accepted([&] { continued = tools::continuationCursor(arguments); }, {InvalidArgumentReason::cursorWithFilters}) ==
              (!continues || arguments.size() == 1),
          "continuationCursor judged the arguments against its contract");
  require(continued.has_value() == (continues && arguments.size() == 1), "continuationCursor made up a cursor");

  const Json* notes = member(arguments, "agent_notes");
  const bool drafted = accepted([&] { tools::agentNoteDraftsArgument(arguments); },
                                {InvalidArgumentReason::missingField, wrongType, InvalidArgumentReason::unknownField});
  // Only one direction is checked: without an agent_notes array the reader must refuse, while with
  // one either verdict is allowed, since its entries decide.
  if (notes == nullptr || !notes->is_array()) require(!drafted, "agentNoteDraftsArgument read a missing array");

  // Every element of every array, and the arguments themselves, as one agent_notes entry.
  const auto draft = [](const Json& entry) {
    accepted([&] { tools::agentNoteDraft(entry); },
             {InvalidArgumentReason::missingField, wrongType, InvalidArgumentReason::unknownField});
  };
  // Drafts the arguments themselves, every member or element one level down and every element of a
  // nested array, which covers each entry of an agent_notes array; only the form of any refusal is
  // checked.
  draft(arguments);
  if (arguments.is_structured()) {
    for (const Json& value : arguments) {
      draft(value);
      if (value.is_array()) {
        for (const Json& entry : value) draft(entry);
      }
    }
  }
}

void checkUnknownKeys(const Json& arguments, tools::ArgumentKeys keys) {
  // A non-object has no keys to reject, so rejectUnknownArguments must accept [] or 5, and {} too;
  // {"limit": 1} against a set without "limit" must be refused with unknownField.
  bool allKnown = true;
  if (arguments.is_object()) {
    for (const auto& [key, value] : arguments.items()) {
      allKnown = allKnown && std::find(keys.begin(), keys.end(), std::string_view(key)) != keys.end();
    }
  }
  require(accepted([&] { tools::rejectUnknownArguments(arguments, keys); }, {InvalidArgumentReason::unknownField}) ==
              allKnown,
          "rejectUnknownArguments judged the keys against its contract");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Json> arguments = tavro::platform::parseJSON(tavro::fuzz::asText(data, size));
  if (!arguments) return 0;

  // A set so each key is probed once, whether it comes from a tool's key set, from the input or
  // from both.
  std::set<std::string> keys;
  for (const tools::ArgumentKeys toolKeys : kToolKeys) {
    checkUnknownKeys(*arguments, toolKeys);
    keys.insert(toolKeys.begin(), toolKeys.end());
  }
  if (arguments->is_object()) {
    for (const auto& [key, value] : arguments->items()) keys.insert(key);
  }
  for (const std::string& key : keys) checkKeyReaders(*arguments, key);
  checkNamedReaders(*arguments);
  return 0;
}
