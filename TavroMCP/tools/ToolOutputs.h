#pragma once

// The output object of every successful tool call, as plain values with their JSON encodings.
// The handlers fill them (mostly through the `from` mappings below) and hand them to
// makeToolExecution (TavroMCP/tools/ToolExecution.h), the only consumer of `toJSON`.
//
// Encoding rules shared by every type: each field is written under its snake_case key, always;
// an optional field that holds nothing is written as JSON null, never left out; lists keep their
// order. These keys and types are what the published output schemas describe, so a change here
// is a change of the tool's contract.
//
// Plain values: safe to build, copy and encode on any thread. `toJSON` never throws for values
// built from store records.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "memory/MemoryModel.h"
#include "platform/Json.h"

namespace tavro::tools {

// The timestamp text of every time in a tool output: "YYYY-MM-DDTHH:MM:SS.sssZ" in UTC, exactly
// three fraction digits, whatever the process's time zone. A time outside the years 0000 to 9999,
// which that layout cannot express (possible only in a damaged or altered file), is written as the
// nearest end of that range, so that one bad row cannot make a whole page fail the published
// date-time format.
std::string timestampText(memory::TimePoint time);

// get_usage_guide.
struct UsageGuideOutput {
  std::string topic;
  std::string instructions;
  std::string mcpServerVersion;

  platform::Json toJSON() const;
};

// The meeting metadata of a listed or found conversation.
struct MeetingMetadataOutput {
  std::optional<std::int64_t> detectedNearEndSpeakerCount;
  std::optional<std::int64_t> detectedFarEndSpeakerCount;
  std::vector<std::string> manualNotes;
  std::vector<std::string> manualTypos;
  std::vector<std::string> speakerNames;

  // Copies `metadata`. The count columns carry no check, so a negative stored count is taken as
  // "not detected" (null): the published schema says the counts are at least 0, and a validating
  // client would otherwise refuse the whole page. Nothing when, after that, neither count is
  // known and all three lists are empty (as the store reports such metadata).
  static std::optional<MeetingMetadataOutput> from(const std::optional<memory::ConversationMeetingMetadata>& metadata);

  platform::Json toJSON() const;
};

// One conversation of a list_conversations page.
struct ListMetadataOutput {
  std::string conversationID;
  std::string startedAt;               // timestampText
  std::optional<std::string> endedAt;  // timestampText; none while the conversation has no end
  std::optional<std::int64_t> durationSeconds;
  std::string status;  // the status word
  std::string audioSourceMode;
  std::optional<MeetingMetadataOutput> meetingMetadata;
  std::int64_t noteCount;
  std::int64_t characterCount;

  static ListMetadataOutput from(const memory::ConversationMetadata& metadata);

  platform::Json toJSON() const;
};

// list_conversations.
struct ListOutput {
  std::vector<ListMetadataOutput> conversations;
  std::optional<std::string> nextCursor;

  static ListOutput from(const memory::ConversationPage<memory::ConversationMetadata>& page);

  platform::Json toJSON() const;
};

// One hit of a search_conversations page: the list item's fields, the boosted words and the hit.
// It carries the number of agent notes, never the notes.
struct SearchMatchOutput {
  std::string conversationID;
  std::string startedAt;
  std::optional<std::string> endedAt;
  std::optional<std::int64_t> durationSeconds;
  std::string status;
  std::string audioSourceMode;
  std::vector<std::string> boostedWords;
  std::optional<MeetingMetadataOutput> meetingMetadata;
  std::int64_t noteCount;
  std::int64_t characterCount;
  std::string excerpt;
  std::optional<std::string> anchor;  // none when the hit lies only in the agent notes

  static SearchMatchOutput from(const memory::ConversationSearchMatch& match);

  platform::Json toJSON() const;
};

// search_conversations.
struct SearchOutput {
  std::vector<SearchMatchOutput> matches;
  std::optional<std::string> nextCursor;

  static SearchOutput from(const memory::ConversationPage<memory::ConversationSearchMatch>& page);

  platform::Json toJSON() const;
};

// One agent note. Keeps its creation time as a time and formats it while encoding.
struct AgentNoteOutput {
  std::string id;
  memory::TimePoint createdAt;
  std::optional<std::string> client;
  std::optional<std::string> kind;  // the kind word; none for a note without a kind
  std::string text;

  static AgentNoteOutput from(const memory::AgentNote& note);
  static std::vector<AgentNoteOutput> from(const std::vector<memory::AgentNote>& notes);

  platform::Json toJSON() const;
};

// get_conversation_context.
struct ContextOutput {
  std::string conversationID;
  std::string startedAt;
  std::optional<std::string> endedAt;
  std::string status;
  std::string bodyFormat;
  std::int64_t bodyRevision;
  std::vector<AgentNoteOutput> agentNotes;
  std::string context;
  bool potentiallyIncomplete;
  std::optional<std::string> nextCursor;

  static ContextOutput from(const memory::ConversationContext& context);

  platform::Json toJSON() const;
};

// set_agent_notes, add_agent_notes, remove_agent_notes: the notes after the change. `note_count`
// is counted from `notes` while encoding, so it always equals the length of `agent_notes`.
struct AgentNotesOutput {
  std::vector<AgentNoteOutput> notes;
  std::int64_t revision;

  platform::Json toJSON() const;
};

// get_boosted_phrases, set_boosted_phrases.
struct BoostedPhrasesOutput {
  std::vector<std::string> boostedPhrases;

  platform::Json toJSON() const;
};

// set_speaker_names.
struct SpeakerNamesOutput {
  std::vector<std::string> speakerNames;

  platform::Json toJSON() const;
};

// get_attachment; the attachment itself travels as a second content item.
struct AttachmentOutput {
  std::string conversationID;
  std::string attachmentID;
  std::string filename;
  std::string mediaType;
  std::int64_t byteCount;

  platform::Json toJSON() const;
};

// The values of one revision: note objects for agent notes, plain strings for speaker names and
// for the word-boosting list.
struct AnyEncodable {
  std::variant<std::vector<AgentNoteOutput>, std::vector<std::string>> values;

  platform::Json toJSON() const;
};

// One revision of a revisioned list. Written as an object of exactly four keys: `revision`,
// `created_at`, `client` and the enclosing list's value key holding `values`.
struct RevisionOutput {
  std::int64_t revision;
  memory::TimePoint createdAt;
  std::optional<std::string> client;
  AnyEncodable values;

  static RevisionOutput from(const memory::AgentNoteRevision& revision);
  static RevisionOutput from(const memory::SpeakerNameRevision& revision);
  static RevisionOutput from(const memory::BoostedPhraseRevision& revision);

  platform::Json toJSON(std::string_view valueKey) const;
};

// A page of revisions with the key their values go under; written as a JSON array.
struct RevisionListOutput {
  std::span<const RevisionOutput> revisions;
  std::string_view valueKey;

  platform::Json toJSON() const;
};

// get_agent_notes_history; revisions newest first, their notes under "agent_notes".
struct AgentNoteHistoryOutput {
  std::string conversationID;
  std::string status;
  bool potentiallyIncomplete;
  std::vector<AgentNoteOutput> agentNotes;
  std::vector<RevisionOutput> revisions;
  bool hasMore;

  static AgentNoteHistoryOutput from(const memory::AgentNoteHistory& history);

  platform::Json toJSON() const;
};

// get_speaker_names_history; revisions newest first, their names under "speaker_names".
struct SpeakerNameHistoryOutput {
  std::string conversationID;
  std::string status;
  bool potentiallyIncomplete;
  std::vector<std::string> speakerNames;
  std::vector<RevisionOutput> revisions;
  bool hasMore;

  static SpeakerNameHistoryOutput from(const memory::SpeakerNameHistory& history);

  platform::Json toJSON() const;
};

// get_boosted_phrases_history: the one global list, so no conversation; revisions newest first,
// their phrases under "boosted_phrases".
struct BoostedPhraseHistoryOutput {
  std::vector<std::string> boostedPhrases;
  std::vector<RevisionOutput> revisions;
  bool hasMore;

  static BoostedPhraseHistoryOutput from(const memory::BoostedPhraseHistory& history);

  platform::Json toJSON() const;
};

}  // namespace tavro::tools
