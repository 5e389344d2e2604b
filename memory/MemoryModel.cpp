/*
 * Maps the memory model's enums to the strings they are stored as, compares model values, and
 * turns agent notes and older meeting metadata to and from JSON text. Each enum has one table of
 * member and stored string: rawValue, parseRawValue and allCases all read that table, so a new
 * member needs only a new row. Equality compares text with textEquals rather than raw bytes, so
 * values whose strings differ only in form still compare equal. The decoders are all-or-nothing:
 * any malformed part makes the whole result nullopt rather than a partial list.
 */
#include "memory/MemoryModel.h"

#include <cmath>
#include <limits>

#include "platform/Json.h"
#include "platform/UnicodeText.h"

namespace tavro::memory {

namespace {

using platform::Json;

// Linear search with exact, case-sensitive byte comparison; the first matching row wins, and text
// that no row holds gives nullopt.
template <class Enum, std::size_t N>
std::optional<Enum> parseFrom(const std::pair<Enum, std::string_view> (&table)[N], std::string_view text) {
  for (const auto& [member, value] : table) {
    if (value == text) return member;
  }
  return std::nullopt;
}

// A member with no row in the table gives an empty string_view rather than an error.
template <class Enum, std::size_t N>
std::string_view valueFrom(const std::pair<Enum, std::string_view> (&table)[N], Enum member) {
  for (const auto& [candidate, value] : table) {
    if (candidate == member) return value;
  }
  return {};
}

// Members come out in table order, which is therefore the order allCases reports.
template <class Enum, std::size_t N>
std::vector<Enum> membersOf(const std::pair<Enum, std::string_view> (&table)[N]) {
  std::vector<Enum> members;
  for (const auto& entry : table) members.push_back(entry.first);
  return members;
}

// The strings here are what rawValue writes and parseRawValue accepts; renaming one makes text
// already written with the old string fail to parse.
constexpr std::pair<ConversationStatus, std::string_view> kStatuses[] = {
    {ConversationStatus::recording, "recording"},     {ConversationStatus::finalizing, "finalizing"},
    {ConversationStatus::ready, "ready"},             {ConversationStatus::interrupted, "interrupted"},
    {ConversationStatus::degraded, "degraded"},
};
constexpr std::pair<ConversationTranscript, std::string_view> kTranscripts[] = {
    {ConversationTranscript::final, "final"},
    {ConversationTranscript::live, "live"},
};
// The stored string for actionItem is "action_item", not the member's name.
constexpr std::pair<AgentNoteKind, std::string_view> kKinds[] = {
    {AgentNoteKind::summary, "summary"},
    {AgentNoteKind::decision, "decision"},
    {AgentNoteKind::actionItem, "action_item"},
    {AgentNoteKind::question, "question"},
};

// Two absent values are equal, one absent and one present are not; only two present values go on
// to textEquals.
bool optionalTextEquals(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || textEquals(*a, *b);
}

// Element by element in order with T's own operator==, so the same items in another order are
// unequal.
template <class T>
bool listsEqual(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// A JSON string literal with "/" escaped, as every stored list is written.
std::string jsonString(const std::string& text) { return platform::writeJSONEscapingSlashes(Json(text)); }

// Milliseconds are whole numbers in practice; writing them as integers keeps the stored text free
// of a ".0" that other readers of the column would not expect.
std::string jsonMilliseconds(double milliseconds) {
  // Beyond 2^53 a double no longer holds every integer, so larger, fractional or non-finite values
  // go through writeJSON instead; for example 1700000000000.0 is written as 1700000000000, while
  // 1.5 is left to writeJSON.
  constexpr double kIntegerLimit = 9007199254740992.0;  // 2^53: every integer below is exact
  if (std::isfinite(milliseconds) && std::trunc(milliseconds) == milliseconds &&
      std::fabs(milliseconds) <= kIntegerLimit) {
    return std::to_string(static_cast<std::int64_t>(milliseconds));
  }
  return platform::writeJSON(Json(milliseconds));
}

// A missing key or a JSON null gives nullopt and leaves `ok` alone; only a present non-string sets
// it to false. `ok` is never set back to true, so several calls can share one flag and be checked
// once.
std::optional<std::string> optionalString(const Json& object, const char* key, bool& ok) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return found->get<std::string>();
}

// One non-string element rejects the whole array, as does a value that is not an array at all,
// JSON null included.
std::optional<std::vector<std::string>> stringArray(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> strings;
  strings.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    strings.push_back(element.get<std::string>());
  }
  return strings;
}

// An integer count: a JSON integer that fits 64 bits, or a number with no fractional part in that
// range (other writers may have stored "2.0").
std::optional<std::int64_t> integerValue(const Json& value) {
  if (platform::isInt64(value)) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double number = value.get<double>();
    // The lower bound -2^63 is an int64 value and is included; 2^63 is not, so the upper bound is
    // exclusive and the cast below never leaves the type's range. For example 2.0 gives 2 and 2.5
    // gives nullopt.
    if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
        number < 9223372036854775808.0) {
      return static_cast<std::int64_t>(number);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(ConversationStatus value) { return valueFrom(kStatuses, value); }
std::string_view rawValue(ConversationTranscript value) { return valueFrom(kTranscripts, value); }
std::string_view rawValue(AgentNoteKind value) { return valueFrom(kKinds, value); }

template <>
std::optional<ConversationStatus> parseRawValue<ConversationStatus>(std::string_view text) {
  return parseFrom(kStatuses, text);
}
template <>
std::optional<ConversationTranscript> parseRawValue<ConversationTranscript>(std::string_view text) {
  return parseFrom(kTranscripts, text);
}
template <>
std::optional<AgentNoteKind> parseRawValue<AgentNoteKind>(std::string_view text) {
  return parseFrom(kKinds, text);
}

// Built once on first call (function-local static initialisation is thread-safe) and returned by
// reference for the rest of the process.
template <>
const std::vector<ConversationStatus>& allCases<ConversationStatus>() {
  static const std::vector<ConversationStatus> all = membersOf(kStatuses);
  return all;
}
template <>
const std::vector<ConversationTranscript>& allCases<ConversationTranscript>() {
  static const std::vector<ConversationTranscript> all = membersOf(kTranscripts);
  return all;
}
template <>
const std::vector<AgentNoteKind>& allCases<AgentNoteKind>() {
  static const std::vector<AgentNoteKind> all = membersOf(kKinds);
  return all;
}

// True for every status but ready, so interrupted and degraded conversations, though stopped,
// still count as possibly incomplete.
bool potentiallyIncomplete(ConversationStatus status) { return status != ConversationStatus::ready; }

// Only recording and finalizing are not stopped.
bool isStopped(ConversationStatus status) {
  return status == ConversationStatus::ready || status == ConversationStatus::interrupted ||
         status == ConversationStatus::degraded;
}

// Byte equality is the fast path; otherwise the two platform::canonicalKey results are compared,
// so texts with different bytes but the same canonical key are equal.
bool textEquals(std::string_view a, std::string_view b) {
  return a == b || platform::canonicalKey(a) == platform::canonicalKey(b);
}

bool textListsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!textEquals(a[i], b[i])) return false;
  }
  return true;
}

// createdAt is compared as an exact double, unlike the text fields.
bool AgentNote::operator==(const AgentNote& other) const {
  return textEquals(id, other.id) && createdAt == other.createdAt && optionalTextEquals(client, other.client) &&
         kind == other.kind && textEquals(text, other.text);
}

// A draft with only its text: id and kind are left for the store to fill in or leave unset.
AgentNoteDraft AgentNoteDraft::fromText(std::string text) {
  return AgentNoteDraft{.id = std::nullopt, .kind = std::nullopt, .text = std::move(text)};
}

bool AgentNoteDraft::operator==(const AgentNoteDraft& other) const {
  return optionalTextEquals(id, other.id) && kind == other.kind && textEquals(text, other.text);
}

// A count that holds zero is still present, so metadata whose only content is a detected speaker
// count of 0 is not empty.
bool ConversationMeetingMetadata::isEmpty() const {
  return !detectedNearEndSpeakerCount && !detectedFarEndSpeakerCount && manualNotes.empty() &&
         manualTypos.empty() && speakerNames.empty();
}

bool ConversationMeetingMetadata::operator==(const ConversationMeetingMetadata& other) const {
  return detectedNearEndSpeakerCount == other.detectedNearEndSpeakerCount &&
         detectedFarEndSpeakerCount == other.detectedFarEndSpeakerCount &&
         textListsEqual(manualNotes, other.manualNotes) && textListsEqual(manualTypos, other.manualTypos) &&
         textListsEqual(speakerNames, other.speakerNames);
}

// Lets callers store nothing rather than an all-empty record; the value is taken by value, so the
// caller's copy is untouched.
std::optional<ConversationMeetingMetadata> meetingMetadataIfAny(ConversationMeetingMetadata metadata) {
  if (metadata.isEmpty()) return std::nullopt;
  return metadata;
}

// startedAt and endedAt are in milliseconds; the difference is truncated toward zero. For example
// 1500 ms gives 1 and 999 ms gives 0. An end before the start, or a NaN difference, fails `seconds
// > 0` and also gives 0.
std::optional<std::int64_t> ConversationMetadata::durationSeconds() const {
  if (!endedAt) return std::nullopt;
  double seconds = std::trunc((*endedAt - startedAt) / 1000.0);
  if (!(seconds > 0)) return 0;
  return static_cast<std::int64_t>(seconds);
}

// meetingMetadata is an optional, so its operator== treats two absent values as equal and
// otherwise uses ConversationMeetingMetadata's comparison.
bool ConversationMetadata::operator==(const ConversationMetadata& other) const {
  return textEquals(conversationID, other.conversationID) && startedAt == other.startedAt &&
         endedAt == other.endedAt && status == other.status && textEquals(audioSourceMode, other.audioSourceMode) &&
         textListsEqual(boostedWords, other.boostedWords) && meetingMetadata == other.meetingMetadata &&
         listsEqual(agentNotes, other.agentNotes) && characterCount == other.characterCount;
}

bool ConversationSearchMatch::operator==(const ConversationSearchMatch& other) const {
  return metadata == other.metadata && textEquals(excerpt, other.excerpt) && optionalTextEquals(anchor, other.anchor);
}

bool ConversationContext::operator==(const ConversationContext& other) const {
  return textEquals(conversationID, other.conversationID) && startedAt == other.startedAt &&
         endedAt == other.endedAt && status == other.status && textEquals(bodyFormat, other.bodyFormat) &&
         bodyRevision == other.bodyRevision && listsEqual(agentNotes, other.agentNotes) &&
         textEquals(context, other.context) && potentiallyIncomplete == other.potentiallyIncomplete &&
         optionalTextEquals(nextCursor, other.nextCursor);
}

bool AgentNoteRevision::operator==(const AgentNoteRevision& other) const {
  return revision == other.revision && createdAt == other.createdAt && optionalTextEquals(client, other.client) &&
         listsEqual(notes, other.notes);
}

bool SpeakerNameRevision::operator==(const SpeakerNameRevision& other) const {
  return revision == other.revision && createdAt == other.createdAt && optionalTextEquals(client, other.client) &&
         textListsEqual(speakerNames, other.speakerNames);
}

bool BoostedPhraseRevision::operator==(const BoostedPhraseRevision& other) const {
  return revision == other.revision && createdAt == other.createdAt && optionalTextEquals(client, other.client) &&
         textListsEqual(phrases, other.phrases);
}

bool AgentNoteHistory::operator==(const AgentNoteHistory& other) const {
  return textEquals(conversationID, other.conversationID) && status == other.status &&
         listsEqual(currentNotes, other.currentNotes) && listsEqual(revisions, other.revisions) &&
         hasMore == other.hasMore;
}

bool SpeakerNameHistory::operator==(const SpeakerNameHistory& other) const {
  return textEquals(conversationID, other.conversationID) && status == other.status &&
         textListsEqual(currentSpeakerNames, other.currentSpeakerNames) && listsEqual(revisions, other.revisions) &&
         hasMore == other.hasMore;
}

// Unlike the other histories, no conversationID or status is compared here.
bool BoostedPhraseHistory::operator==(const BoostedPhraseHistory& other) const {
  return textListsEqual(currentPhrases, other.currentPhrases) && listsEqual(revisions, other.revisions) &&
         hasMore == other.hasMore;
}

// The attachment's data is compared exactly, its text fields with textEquals.
bool ConversationAttachment::operator==(const ConversationAttachment& other) const {
  return textEquals(conversationID, other.conversationID) && textEquals(id, other.id) &&
         textEquals(filename, other.filename) && data == other.data;
}

// Keys are always written in the order id, createdAt, client, kind, text; an absent client or kind
// leaves its key out rather than writing null. No notes give "[]".
std::string encodeAgentNotesJSON(const std::vector<AgentNote>& notes) {
  std::string json = "[";
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const AgentNote& note = notes[i];
    if (i > 0) json += ',';
    json += "{\"id\":" + jsonString(note.id);
    json += ",\"createdAt\":" + jsonMilliseconds(note.createdAt);
    if (note.client) json += ",\"client\":" + jsonString(*note.client);
    if (note.kind) json += ",\"kind\":" + jsonString(std::string(rawValue(*note.kind)));
    json += ",\"text\":" + jsonString(note.text);
    json += '}';
  }
  json += ']';
  return json;
}

// Keys other than the five known ones are ignored; a null client or kind reads as absent, as does
// a missing one.
std::optional<std::vector<AgentNote>> decodeAgentNotesJSON(std::string_view json) {
  std::optional<Json> parsed = platform::parseJSON(json);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<AgentNote> notes;
  notes.reserve(parsed->size());
  for (const Json& element : *parsed) {
    if (!element.is_object()) return std::nullopt;
    auto id = element.find("id");
    auto createdAt = element.find("createdAt");
    auto text = element.find("text");
    if (id == element.end() || !id->is_string()) return std::nullopt;
    // is_number accepts integers as well as floats, and either is read as a double.
    if (createdAt == element.end() || !createdAt->is_number()) return std::nullopt;
    if (text == element.end() || !text->is_string()) return std::nullopt;
    bool ok = true;
    std::optional<std::string> client = optionalString(element, "client", ok);
    std::optional<std::string> kindText = optionalString(element, "kind", ok);
    if (!ok) return std::nullopt;
    std::optional<AgentNoteKind> kind;
    // A kind string that no row of kKinds holds rejects the whole list, not just this note.
    if (kindText) {
      kind = parseRawValue<AgentNoteKind>(*kindText);
      if (!kind) return std::nullopt;
    }
    notes.push_back(AgentNote{.id = id->get<std::string>(),
                              .createdAt = createdAt->get<double>(),
                              .client = std::move(client),
                              .kind = kind,
                              .text = text->get<std::string>()});
  }
  return notes;
}

// Counts may be missing or null; manualNotes and manualTypos must be present arrays of strings
// (null is rejected); speakerNames may be missing or null and then reads as an empty list.
std::optional<ConversationMeetingMetadata> decodeLegacyMeetingMetadataJSON(std::string_view json) {
  std::optional<Json> parsed = platform::parseJSON(json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& object = *parsed;

  // Missing or null gives an absent count; a value that integerValue cannot read sets `ok` to
  // false, which is checked once after both counts.
  auto count = [&](const char* key, bool& ok) -> std::optional<std::int64_t> {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    std::optional<std::int64_t> value = integerValue(*found);
    if (!value) ok = false;
    return value;
  };
  bool ok = true;
  std::optional<std::int64_t> nearEnd = count("detectedNearEndSpeakerCount", ok);
  std::optional<std::int64_t> farEnd = count("detectedFarEndSpeakerCount", ok);
  if (!ok) return std::nullopt;

  auto notes = object.find("manualNotes");
  auto typos = object.find("manualTypos");
  if (notes == object.end() || typos == object.end()) return std::nullopt;
  std::optional<std::vector<std::string>> manualNotes = stringArray(*notes);
  std::optional<std::vector<std::string>> manualTypos = stringArray(*typos);
  if (!manualNotes || !manualTypos) return std::nullopt;

  std::vector<std::string> speakerNames;
  auto speakers = object.find("speakerNames");
  if (speakers != object.end() && !speakers->is_null()) {
    std::optional<std::vector<std::string>> names = stringArray(*speakers);
    if (!names) return std::nullopt;
    speakerNames = std::move(*names);
  }
  return ConversationMeetingMetadata{.detectedNearEndSpeakerCount = nearEnd,
                                     .detectedFarEndSpeakerCount = farEnd,
                                     .manualNotes = std::move(*manualNotes),
                                     .manualTypos = std::move(*manualTypos),
                                     .speakerNames = std::move(speakerNames)};
}

}  // namespace tavro::memory
