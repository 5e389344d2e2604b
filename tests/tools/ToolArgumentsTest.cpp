/*
 * Table-driven tests of the tool argument readers and of the per-tool unknown-key check. Each
 * table row pairs a reader lambda with argument JSON text and an expected outcome string. runCases
 * parses the text with arguments, runs the reader through outcome, and compares the two strings.
 * outcome folds a returned value and an invalid-arguments error into one string, so a single
 * column records whether a reader accepts input, what it yields, or which reason and message it
 * reports.
 */
#include "TavroMCP/tools/ToolArguments.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "memory/ConversationStoreError.h"

namespace tavro::tools {
namespace {

using platform::Json;

// Arguments as the wire delivers them (the platform reader decides what is an integer).
Json arguments(const std::string& text) {
  // A parse failure throws out of the test rather than becoming a row outcome, so a malformed
  // table entry cannot pass by matching an error string.
  std::optional<Json> parsed = platform::parseJSON(text);
  if (!parsed) throw std::invalid_argument("bad test JSON: " + text);
  return *parsed;
}

// "ok <result JSON>" or "<reason>: <message>", so that one table column holds either outcome.
std::string outcome(const std::function<Json()>& read) {
  // Only ConversationStoreError is caught. Any other exception escapes and fails the test, so the
  // expected column can only hold "ok …" or an invalid-arguments message.
  try {
    return "ok " + read().dump();
  } catch (const memory::ConversationStoreError& error) {
    // Every rejection must be the invalidArguments case. The string itself then carries only the
    // finer reason, such as wrong_type or missing_field.
    EXPECT_EQ(error.errorCase(), memory::ConversationStoreError::Case::invalidArguments);
    return std::string(memory::rawValue(*error.reason())) + ": " + error.message();
  }
}

// Lets optional-returning readers show absence as JSON null, so the row reads "ok null" rather
// than needing a separate check.
template <class T>
Json orNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Writes all three draft fields on every entry, with null for an unset id or kind. The expected
// strings can then tell an absent kind from a defaulted one.
Json draftJSON(const memory::AgentNoteDraft& draft) {
  return Json{{"id", orNull(draft.id)},
              {"kind", draft.kind ? Json(memory::rawValue(*draft.kind)) : Json(nullptr)},
              {"text", draft.text}};
}

using Reader = std::function<Json(const Json&)>;

// One table row. The name appears only in the failure message, and arguments stays as text so the
// row shows exactly what the wire delivered.
struct Case {
  const char* name;
  Reader reader;
  const char* arguments;
  std::string expected;
};

// Rows run independently. EXPECT_EQ does not stop the loop, so every failing row is reported in
// one run.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Json args = arguments(c.arguments);
    // The lambda captures args and c by reference. This is sound because outcome calls it before
    // the loop moves on.
    EXPECT_EQ(outcome([&] { return c.reader(args); }), c.expected) << c.name << " with " << c.arguments;
  }
}

// rejectUnknownArguments returns nothing. Success therefore shows as "ok null", and a rejection
// lists the unknown keys and then the accepted keys, both sorted.
TEST(RejectUnknownArgumentsTest, NamesUnknownAndAcceptedKeysSorted) {
  struct KeysCase {
    const char* tool;
    ArgumentKeys accepted;
    const char* arguments;
    std::string expected;
  };
  // Shared prefix for the per-tool rows. Each of those rows adds only that tool's accepted key
  // list, so the table pins every tool's key set.
  const std::string unknownZ = "unknown_field: Unknown field zz. This tool accepts: ";
  // Only key names are checked, never values. "limit":"x" and "conversation_id":5 are not
  // reported. Sorting is by code point: "Z" (0x5A) sorts before "z" (0x7A), and the two-byte "é"
  // sorts last. An empty accepted set prints as "none".
  const std::vector<KeysCase> cases{
      {"list, two unknown", kListConversationsArguments, R"({"foo":1,"bar":2,"limit":"x"})",
       "unknown_field: Unknown field bar, foo. This tool accepts: after, before, cursor, has_notes, limit, "
       "min_characters, status."},
      {"code-point order", kGetAttachmentArguments, R"({"é":1,"z":null,"Z":[],"conversation_id":5})",
       "unknown_field: Unknown field Z, z, é. This tool accepts: attachment_id, conversation_id."},
      {"accepted keys only", kSearchConversationsArguments, R"({"query":1,"cursor":null})", "ok null"},
      {"empty arguments", kGetBoostedPhrasesArguments, "{}", "ok null"},
      {"get_usage_guide", kGetUsageGuideArguments, R"({"zz":0})", unknownZ + "topic."},
      {"search_conversations", kSearchConversationsArguments, R"({"zz":0})",
       unknownZ + "after, before, cursor, limit, query."},
      {"get_conversation_context", kGetConversationContextArguments, R"({"zz":0})",
       unknownZ + "anchor, conversation_id, cursor, max_characters, transcript."},
      {"get_boosted_phrases", kGetBoostedPhrasesArguments, R"({"zz":0})", unknownZ + "none."},
      {"set_boosted_phrases", kSetBoostedPhrasesArguments, R"({"zz":0})", unknownZ + "boosted_phrases."},
      {"set_agent_notes", kSetAgentNotesArguments, R"({"zz":0})", unknownZ + "agent_notes, conversation_id."},
      {"set_speaker_names", kSetSpeakerNamesArguments, R"({"zz":0})", unknownZ + "conversation_id, speaker_names."},
      {"add_agent_notes", kAddAgentNotesArguments, R"({"zz":0})", unknownZ + "conversation_id, kind, notes."},
      {"remove_agent_notes", kRemoveAgentNotesArguments, R"({"zz":0})", unknownZ + "conversation_id, note_ids."},
      {"get_agent_notes_history", kGetAgentNotesHistoryArguments, R"({"zz":0})",
       unknownZ + "before_revision, conversation_id, limit."},
      {"get_speaker_names_history", kGetSpeakerNamesHistoryArguments, R"({"zz":0})",
       unknownZ + "before_revision, conversation_id, limit."},
      {"get_boosted_phrases_history", kGetBoostedPhrasesHistoryArguments, R"({"zz":0})",
       unknownZ + "before_revision, limit."},
  };
  // Written out by hand rather than through runCases, because each row supplies a key set instead
  // of a Reader.
  for (const KeysCase& c : cases) {
    const Json args = arguments(c.arguments);
    // The lambda returns null only to fit outcome's signature. The check itself is the absence of
    // a throw.
    EXPECT_EQ(outcome([&] {
                rejectUnknownArguments(args, c.accepted);
                return Json(nullptr);
              }),
              c.expected)
        << c.tool;
  }
}

// Covers integerArgument with a default, optionalIntegerArgument, and booleanArgument.
TEST(ToolArgumentsTest, NumbersAndBooleans) {
  // The default of 10 applies only when the key is absent. An explicit null is rejected instead.
  const Reader limit = [](const Json& a) { return Json(integerArgument(a, "limit", 10)); };
  const Reader revision = [](const Json& a) { return orNull(optionalIntegerArgument(a, "before_revision")); };
  const Reader hasNotes = [](const Json& a) { return orNull(booleanArgument(a, "has_notes")); };
  // A single message covers every non-integer form, so the rows below cannot tell which test
  // failed inside the reader.
  const std::string notInteger = "wrong_type: limit must be an integer.";
  // No range check happens here: 500 and -3 pass through to the store. The int64 maximum is
  // accepted while one more is rejected. 10.0 and 1e1 are rejected even though they are whole,
  // because the platform parser does not deliver them as integers.
  runCases({
      {"absent: default", limit, "{}", "ok 10"},
      {"integer", limit, R"({"limit":25})", "ok 25"},
      {"range is the store's", limit, R"({"limit":500})", "ok 500"},
      {"negative", limit, R"({"limit":-3})", "ok -3"},
      {"largest int64", limit, R"({"limit":9223372036854775807})", "ok 9223372036854775807"},
      {"beyond int64", limit, R"({"limit":9223372036854775808})", notInteger},
      {"fraction", limit, R"({"limit":10.5})", notInteger},
      {"integral fraction", limit, R"({"limit":10.0})", notInteger},
      {"exponent", limit, R"({"limit":1e1})", notInteger},
      {"string", limit, R"({"limit":"10"})", notInteger},
      {"boolean", limit, R"({"limit":true})", notInteger},
      {"null", limit, R"({"limit":null})", notInteger},
      {"array", limit, R"({"limit":[1]})", notInteger},
      {"optional absent", revision, "{}", "ok null"},
      {"optional integer", revision, R"({"before_revision":0})", "ok 0"},
      {"optional null", revision, R"({"before_revision":null})", "wrong_type: before_revision must be an integer."},
      {"boolean absent", hasNotes, "{}", "ok null"},
      {"boolean false", hasNotes, R"({"has_notes":false})", "ok false"},
      {"boolean as number", hasNotes, R"({"has_notes":1})", "wrong_type: has_notes must be a boolean."},
      {"boolean null", hasNotes, R"({"has_notes":null})", "wrong_type: has_notes must be a boolean."},
  });
}

// Covers the timestamp, transcript, note-kind and status readers, including how each treats
// absence versus null.
TEST(ToolArgumentsTest, TimestampsTranscriptsKindsAndStatuses) {
  const Reader after = [](const Json& a) { return orNull(parseTimestampArgument(a, "after")); };
  const Reader transcript = [](const Json& a) { return Json(memory::rawValue(transcriptArgument(a))); };
  const Reader kind = [](const Json& a) {
    // noteKindArgument takes a pointer, so the row itself maps a missing key to nullptr. This is
    // why both "kind absent" and "kind null" end as "ok null".
    const auto value = noteKindArgument(a.contains("kind") ? &a.at("kind") : nullptr);
    return value ? Json(memory::rawValue(*value)) : Json(nullptr);
  };
  const Reader status = [](const Json& a) {
    const auto value = statusFilterArgument(a);
    return value ? Json(memory::rawValue(*value)) : Json(nullptr);
  };
  // One message per reader, shared by every bad form in its rows.
  const std::string notTimestamp = "wrong_type: after must be an RFC 3339 UTC timestamp.";
  const std::string notTranscript = "wrong_type: transcript must be one of final, live.";
  const std::string notKind = "wrong_type: kind must be one of summary, decision, action_item, question.";
  const std::string notStatus = "wrong_type: status must be a known conversation status.";
  // Timestamps come back as milliseconds in a double, hence the trailing ".0". The +01:00 row
  // gives the same value as the Z row one hour earlier, so offsets are applied. Bare numbers of
  // seconds are rejected, not read as epoch times. transcript falls back to "final" when absent.
  // Enum strings are case-sensitive and use the raw value ("action_item"), never the member name.
  runCases({
      {"timestamp absent", after, "{}", "ok null"},
      {"whole seconds", after, R"({"after":"2025-01-02T03:04:05Z"})", "ok 1735787045000.0"},
      {"milliseconds", after, R"({"after":"2025-01-02T03:04:05.678Z"})", "ok 1735787045678.0"},
      {"offset applied", after, R"({"after":"2025-01-02T04:04:05+01:00"})", "ok 1735787045000.0"},
      {"date only", after, R"({"after":"2025-01-02"})", notTimestamp},
      {"word", after, R"({"after":"yesterday"})", notTimestamp},
      {"seconds since 1970", after, R"({"after":1735787045})", notTimestamp},
      {"null timestamp", after, R"({"after":null})", notTimestamp},
      {"transcript absent", transcript, "{}", "ok \"final\""},
      {"live", transcript, R"({"transcript":"live"})", "ok \"live\""},
      {"capitals", transcript, R"({"transcript":"LIVE"})", notTranscript},
      {"null transcript", transcript, R"({"transcript":null})", notTranscript},
      {"kind absent", kind, "{}", "ok null"},
      {"kind null", kind, R"({"kind":null})", "ok null"},
      {"action item", kind, R"({"kind":"action_item"})", "ok \"action_item\""},
      {"member name is not the value", kind, R"({"kind":"actionItem"})", notKind},
      {"capital", kind, R"({"kind":"Summary"})", notKind},
      {"number", kind, R"({"kind":1})", notKind},
      {"status absent", status, "{}", "ok null"},
      {"status", status, R"({"status":"degraded"})", "ok \"degraded\""},
      {"status case", status, R"({"status":"Ready"})", notStatus},
      {"status number", status, R"({"status":2})", notStatus},
      {"status null", status, R"({"status":null})", notStatus},
  });
}

// Covers required strings, required string arrays and optional strings, which report bad input in
// three different ways.
TEST(ToolArgumentsTest, StringsAndStringArrays) {
  const Reader conversation = [](const Json& a) { return Json(requiredStringArgument(a, "conversation_id")); };
  const Reader phrases = [](const Json& a) { return Json(requiredStringArrayArgument(a, "boosted_phrases")); };
  const Reader anchor = [](const Json& a) { return orNull(optionalStringArgument(a, "anchor")); };
  // A required string of the wrong type is reported as missing_field, not wrong_type. An empty
  // string passes through unchecked. Arrays come back untouched, with no trimming, case folding or
  // removal of duplicates. A lone string is not wrapped into an array. The optional string reader
  // silently turns a non-string, including null, into absence.
  runCases({
      {"required string", conversation, R"({"conversation_id":"c/1"})", "ok \"c/1\""},
      {"empty string is the store's", conversation, R"({"conversation_id":""})", "ok \"\""},
      {"absent", conversation, "{}", "missing_field: conversation_id is required."},
      {"number", conversation, R"({"conversation_id":5})", "missing_field: conversation_id is required."},
      {"array unchanged", phrases, R"({"boosted_phrases":[" A ","a",""]})", R"(ok [" A ","a",""])"},
      {"empty array", phrases, R"({"boosted_phrases":[]})", "ok []"},
      {"single string", phrases, R"({"boosted_phrases":"a"})", "missing_field: boosted_phrases is required."},
      {"null", phrases, R"({"boosted_phrases":null})", "missing_field: boosted_phrases is required."},
      {"non-string element", phrases, R"({"boosted_phrases":["a",1]})",
       "wrong_type: boosted_phrases must be an array of strings."},
      {"optional string", anchor, R"({"anchor":"x"})", "ok \"x\""},
      {"other type ignored", anchor, R"({"anchor":5})", "ok null"},
      {"null ignored", anchor, R"({"anchor":null})", "ok null"},
  });
}

// Each agent_notes entry is either a bare string or an object with text and optional id and kind.
// drafts serialises the result with draftJSON so rows compare whole lists.
TEST(ToolArgumentsTest, AgentNoteEntries) {
  const Reader drafts = [](const Json& a) {
    Json out = Json::array();
    for (const auto& draft : agentNoteDraftsArgument(a)) out.push_back(draftJSON(draft));
    return out;
  };
  const std::string needsText = "missing_field: Each agent note needs a text field.";
  // Reported for any entry that is neither a string nor an object, including null, numbers and
  // nested arrays.
  const std::string wrongEntry = "wrong_type: agent_notes must be an array of strings or of {text, id, kind} objects.";
  // A non-string id is dropped rather than rejected, unlike a bad kind. Within an object, an
  // unknown key is reported before a missing text. Entries are read in order and the first failure
  // ends the reading: in the last row, [] fails before {"colour":1} is examined.
  runCases({
      {"string and full object", drafts, R"({"agent_notes":[" a ",{"text":"b","id":"n7","kind":"decision"}]})",
       R"(ok [{"id":null,"kind":null,"text":" a "},{"id":"n7","kind":"decision","text":"b"}])"},
      {"id of another type ignored", drafts, R"({"agent_notes":[{"text":"b","id":7,"kind":null}]})",
       R"(ok [{"id":null,"kind":null,"text":"b"}])"},
      {"empty array", drafts, R"({"agent_notes":[]})", "ok []"},
      {"absent", drafts, "{}", "missing_field: agent_notes is required."},
      {"not an array", drafts, R"({"agent_notes":"a"})", "missing_field: agent_notes is required."},
      {"only an id", drafts, R"({"agent_notes":[{"id":"n1"}]})", needsText},
      {"numeric text", drafts, R"({"agent_notes":[{"text":5}]})", needsText},
      {"unknown key wins over missing text", drafts, R"({"agent_notes":[{"colour":"red"}]})",
       "unknown_field: Unknown agent_notes field colour."},
      {"unknown kind", drafts, R"({"agent_notes":[{"text":"b","kind":"note"}]})",
       "wrong_type: kind must be one of summary, decision, action_item, question."},
      {"number entry", drafts, R"({"agent_notes":[5]})", wrongEntry},
      {"null entry", drafts, R"({"agent_notes":[null]})", wrongEntry},
      {"first failure ends the reading", drafts, R"({"agent_notes":["a",[],{"colour":1}]})", wrongEntry},
  });
}

// continuationCursor returns the cursor only when it is a string. With a string cursor present,
// any other key makes it a mixed request, whatever that key's value.
TEST(ToolArgumentsTest, ContinuationCountsKeysWhateverTheirValues) {
  const Reader cursor = [](const Json& a) { return orNull(continuationCursor(a)); };
  const std::string mixed = "cursor_with_filters: A continuation request contains only cursor.";
  // "limit":null still counts as a filter. A null or non-string cursor is treated as no cursor at
  // all, so the same filter beside it yields null rather than an error.
  runCases({
      {"only a cursor", cursor, R"({"cursor":"abc"})", "ok \"abc\""},
      {"cursor and limit", cursor, R"({"cursor":"abc","limit":5})", mixed},
      {"cursor and null limit", cursor, R"({"cursor":"abc","limit":null})", mixed},
      {"non-string cursor alone", cursor, R"({"cursor":5})", "ok null"},
      {"null cursor beside a filter", cursor, R"({"cursor":null,"limit":5})", "ok null"},
      {"no cursor", cursor, R"({"limit":5})", "ok null"},
  });
}

}  // namespace
}  // namespace tavro::tools
