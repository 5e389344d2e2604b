#pragma once

// The value types in which the conversation memory store hands out its data and takes its input.
// Every record is a plain value: built whole from all its fields (in declared order, e.g. with
// designated initialisers), copied freely, holding no database handle. Safe to build, copy, read
// and compare on any thread.
//
// Times are double milliseconds since 1970-01-01T00:00:00Z (`TimePoint`); stored times are whole
// milliseconds, but a fraction read from stored JSON is kept.
//
// Equality of records is by value, field by field; texts compare as canonically equivalent Unicode
// strings (a text in another normalisation form is the same text), byte strings byte by byte.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::memory {

using TimePoint = double;  // milliseconds since 1970-01-01T00:00:00Z

// --- Enumerations: string values, parsing, all members in declared order ---

enum class ConversationStatus { recording, finalizing, ready, interrupted, degraded };
enum class ConversationTranscript { final, live };
enum class AgentNoteKind { summary, decision, actionItem, question };

// The member's fixed string value ("recording", "final", "action_item", ...).
std::string_view rawValue(ConversationStatus value);
std::string_view rawValue(ConversationTranscript value);
std::string_view rawValue(AgentNoteKind value);

// The member whose string value equals `text` exactly (case-sensitive, no trimming, never the
// member name such as "actionItem"); nothing otherwise. Never throws.
template <class Enum>
std::optional<Enum> parseRawValue(std::string_view text);
template <>
std::optional<ConversationStatus> parseRawValue<ConversationStatus>(std::string_view text);
template <>
std::optional<ConversationTranscript> parseRawValue<ConversationTranscript>(std::string_view text);
template <>
std::optional<AgentNoteKind> parseRawValue<AgentNoteKind>(std::string_view text);

// Every member in declared order.
template <class Enum>
const std::vector<Enum>& allCases();
template <>
const std::vector<ConversationStatus>& allCases<ConversationStatus>();
template <>
const std::vector<ConversationTranscript>& allCases<ConversationTranscript>();
template <>
const std::vector<AgentNoteKind>& allCases<AgentNoteKind>();

// False only for `ready`: the transcript of any other status may still change or be cut short.
bool potentiallyIncomplete(ConversationStatus status);
// True for `ready`, `interrupted` and `degraded`, the statuses whose transcript is no longer produced.
bool isStopped(ConversationStatus status);

// Canonical-equivalence comparison of two texts, the one text equality of the model.
bool textEquals(std::string_view a, std::string_view b);

// --- Records ---

struct ConversationTiming {
  TimePoint startedAt;
  std::optional<TimePoint> endedAt;
  ConversationStatus status;

  bool operator==(const ConversationTiming& other) const = default;
};

struct AgentNote {
  std::string id;
  TimePoint createdAt;
  std::optional<std::string> client;
  std::optional<AgentNoteKind> kind;
  std::string text;

  bool operator==(const AgentNote& other) const;
};

struct AgentNoteDraft {
  std::optional<std::string> id;
  std::optional<AgentNoteKind> kind;
  std::string text;

  // A draft with no id and no kind: the store assigns the id.
  static AgentNoteDraft fromText(std::string text);

  bool operator==(const AgentNoteDraft& other) const;
};

struct ConversationMeetingMetadata {
  std::optional<std::int64_t> detectedNearEndSpeakerCount;
  std::optional<std::int64_t> detectedFarEndSpeakerCount;
  std::vector<std::string> manualNotes;
  std::vector<std::string> manualTypos;
  std::vector<std::string> speakerNames;

  // True when both counts are absent and all three lists are empty: such a record is reported as
  // absent (see `meetingMetadataIfAny`).
  bool isEmpty() const;

  bool operator==(const ConversationMeetingMetadata& other) const;
};

// `metadata` unless it is empty, in which case nothing.
std::optional<ConversationMeetingMetadata> meetingMetadataIfAny(ConversationMeetingMetadata metadata);

struct ConversationMetadata {
  std::string conversationID;
  TimePoint startedAt;
  std::optional<TimePoint> endedAt;
  ConversationStatus status;
  std::string audioSourceMode;
  std::vector<std::string> boostedWords;
  std::optional<ConversationMeetingMetadata> meetingMetadata;
  std::vector<AgentNote> agentNotes;
  std::int64_t characterCount;

  // Whole seconds from start to end, truncated toward zero and never negative; nothing without
  // an end time.
  std::optional<std::int64_t> durationSeconds() const;

  bool operator==(const ConversationMetadata& other) const;
};

struct ConversationSearchMatch {
  ConversationMetadata metadata;
  std::string excerpt;                // at most 600 Unicode scalars
  std::optional<std::string> anchor;  // absent when the hit lies only in the agent notes

  bool operator==(const ConversationSearchMatch& other) const;
};

// One page of a listing (ConversationMetadata items) or a search (ConversationSearchMatch items).
template <class Item>
struct ConversationPage {
  std::vector<Item> items;
  std::optional<std::string> nextCursor;  // absent on the last page

  bool operator==(const ConversationPage& other) const = default;
};

struct ConversationContext {
  std::string conversationID;
  TimePoint startedAt;
  std::optional<TimePoint> endedAt;
  ConversationStatus status;
  std::string bodyFormat;
  std::int64_t bodyRevision;
  std::vector<AgentNote> agentNotes;
  std::string context;
  bool potentiallyIncomplete;
  std::optional<std::string> nextCursor;

  bool operator==(const ConversationContext& other) const;
};

struct AgentNoteRevision {
  std::int64_t revision;
  TimePoint createdAt;
  std::optional<std::string> client;
  std::vector<AgentNote> notes;

  bool operator==(const AgentNoteRevision& other) const;
};

struct SpeakerNameRevision {
  std::int64_t revision;
  TimePoint createdAt;
  std::optional<std::string> client;
  std::vector<std::string> speakerNames;

  bool operator==(const SpeakerNameRevision& other) const;
};

struct BoostedPhraseRevision {
  std::int64_t revision;
  TimePoint createdAt;
  std::optional<std::string> client;
  std::vector<std::string> phrases;

  bool operator==(const BoostedPhraseRevision& other) const;
};

// Revisions are newest first; `hasMore` is true when older revisions remain beyond the page.
struct AgentNoteHistory {
  std::string conversationID;
  ConversationStatus status;
  std::vector<AgentNote> currentNotes;
  std::vector<AgentNoteRevision> revisions;
  bool hasMore;

  bool potentiallyIncomplete() const { return memory::potentiallyIncomplete(status); }
  bool operator==(const AgentNoteHistory& other) const;
};

struct SpeakerNameHistory {
  std::string conversationID;
  ConversationStatus status;
  std::vector<std::string> currentSpeakerNames;
  std::vector<SpeakerNameRevision> revisions;
  bool hasMore;

  bool potentiallyIncomplete() const { return memory::potentiallyIncomplete(status); }
  bool operator==(const SpeakerNameHistory& other) const;
};

struct BoostedPhraseHistory {
  std::vector<std::string> currentPhrases;
  std::vector<BoostedPhraseRevision> revisions;
  bool hasMore;

  bool operator==(const BoostedPhraseHistory& other) const;
};

struct ConversationAttachment {
  std::string conversationID;
  std::string id;
  std::string filename;
  std::string data;  // the decrypted bytes

  bool operator==(const ConversationAttachment& other) const;
};

// Canonical-equivalence comparison of text lists (same length, equal elements in order).
bool textListsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b);

// --- Stored JSON forms ---

// The stored form of a list of agent notes: a compact JSON array of objects with the keys in the
// order "id", "createdAt", "client", "kind", "text"; "client" and "kind" left out when absent;
// "createdAt" in milliseconds, a whole number written without a fraction; "/" written as "\/";
// invalid UTF-8 replaced by U+FFFD. An empty list is "[]". Throws platform::JSONWriteError only
// for a `createdAt` that is NaN or infinite, which no stored or current time is.
std::string encodeAgentNotesJSON(const std::vector<AgentNote>& notes);

// Reads the stored form back. Nothing when the text is not a JSON array or any element breaks a
// rule ("id", "text" strings and "createdAt" a number required; "client" a string, "kind" one of
// the kind string values, each optional with null counting as absent; other keys ignored). One
// bad element fails the whole list. Never throws.
std::optional<std::vector<AgentNote>> decodeAgentNotesJSON(std::string_view json);

// Reads one legacy meeting-metadata object ("manualNotes" and "manualTypos" string arrays
// required; the two counts integers and "speakerNames" a string array, each optional with null
// counting as absent). Nothing when the text is not such an object. Never throws.
std::optional<ConversationMeetingMetadata> decodeLegacyMeetingMetadataJSON(std::string_view json);

}  // namespace tavro::memory
