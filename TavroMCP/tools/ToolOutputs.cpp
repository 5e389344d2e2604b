/*
 * Maps the store's records into the tool output structs and encodes each struct as one JSON value.
 * Each `from` copies a record, turning status and kind enums into their raw words and list times
 * into timestampText strings; search hits reuse the list item's mapping so both tools apply the
 * same rules. Revision histories pass through RevisionOutput, whose AnyEncodable holds either note
 * objects or plain strings. RevisionListOutput writes those revisions as an array under the value
 * key its history type chooses. The helpers in the anonymous namespace write an empty optional as
 * null and a vector as an array, both in order.
 */
#include "TavroMCP/tools/ToolOutputs.h"

#include <type_traits>

#include "platform/TimeFormat.h"

namespace tavro::tools {

namespace {

using platform::Json;

// 0000-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z.
constexpr double kEarliestTimestampMS = -62'167'219'200'000.0;
constexpr double kLatestTimestampMS = 253'402'300'799'999.0;

// A present value goes through Json's own conversion for T, and an empty one becomes JSON null, so
// the key is still written. This is the single place that rule is applied for optional scalars.
template <class T>
Json orNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Each element must provide toJSON; element order is kept, and an empty vector is written as []
// rather than null.
template <class T>
Json arrayOf(const std::vector<T>& values) {
  Json array = Json::array();
  for (const T& value : values) array.push_back(value.toJSON());
  return array;
}

// The string-list counterpart of arrayOf; an empty list is written as [].
Json strings(const std::vector<std::string>& values) {
  Json array = Json::array();
  for (const std::string& value : values) array.push_back(value);
  return array;
}

// An absent time stays absent, so the caller's orNull writes null; a present time gets the same
// clamping and layout as every other timestamp.
std::optional<std::string> optionalTimestamp(const std::optional<memory::TimePoint>& time) {
  if (!time) return std::nullopt;
  return timestampText(*time);
}

// Only a present negative count is dropped. For example, a stored -1 is reported as null, 0 and 3
// pass unchanged, and an absent count stays absent.
std::optional<std::int64_t> countOrNotDetected(const std::optional<std::int64_t>& count) {
  if (count && *count < 0) return std::nullopt;
  return count;
}

}  // namespace

// Clamping happens before formatting. For example, a stored 1e15 ms becomes kLatestTimestampMS and
// is written as 9999-12-31T23:59:59.999Z, so the formatter only ever sees in-range values or NaN.
std::string timestampText(memory::TimePoint time) {
  // NaN fails both comparisons and is left to the formatter (which writes the epoch).
  if (time < kEarliestTimestampMS) time = kEarliestTimestampMS;
  if (time > kLatestTimestampMS) time = kLatestTimestampMS;
  return platform::iso8601Milliseconds(time);
}

Json UsageGuideOutput::toJSON() const {
  return Json{{"topic", topic}, {"instructions", instructions}, {"mcp_server_version", mcpServerVersion}};
}

std::optional<MeetingMetadataOutput> MeetingMetadataOutput::from(
    const std::optional<memory::ConversationMeetingMetadata>& metadata) {
  if (!metadata) return std::nullopt;
  MeetingMetadataOutput output{
      .detectedNearEndSpeakerCount = countOrNotDetected(metadata->detectedNearEndSpeakerCount),
      .detectedFarEndSpeakerCount = countOrNotDetected(metadata->detectedFarEndSpeakerCount),
      .manualNotes = metadata->manualNotes,
      .manualTypos = metadata->manualTypos,
      .speakerNames = metadata->speakerNames,
  };
  // The emptiness test uses the sanitised counts. So metadata whose only content was negative
  // counts also maps to nothing and is written as "meeting_metadata": null.
  if (!output.detectedNearEndSpeakerCount && !output.detectedFarEndSpeakerCount && output.manualNotes.empty() &&
      output.manualTypos.empty() && output.speakerNames.empty()) {
    return std::nullopt;
  }
  return output;
}

Json MeetingMetadataOutput::toJSON() const {
  return Json{{"detected_near_end_speaker_count", orNull(detectedNearEndSpeakerCount)},
              {"detected_far_end_speaker_count", orNull(detectedFarEndSpeakerCount)},
              {"manual_notes", strings(manualNotes)},
              {"manual_typos", strings(manualTypos)},
              {"speaker_names", strings(speakerNames)}};
}

// durationSeconds comes from the record's own method and passes through as is, with absent
// becoming null. noteCount is the size of agentNotes, so the list output reports how many notes
// there are but never their text.
ListMetadataOutput ListMetadataOutput::from(const memory::ConversationMetadata& metadata) {
  return ListMetadataOutput{
      .conversationID = metadata.conversationID,
      .startedAt = timestampText(metadata.startedAt),
      .endedAt = optionalTimestamp(metadata.endedAt),
      .durationSeconds = metadata.durationSeconds(),
      .status = std::string(memory::rawValue(metadata.status)),
      .audioSourceMode = metadata.audioSourceMode,
      .meetingMetadata = MeetingMetadataOutput::from(metadata.meetingMetadata),
      .noteCount = static_cast<std::int64_t>(metadata.agentNotes.size()),
      .characterCount = metadata.characterCount,
  };
}

Json ListMetadataOutput::toJSON() const {
  // Absent meeting metadata is written as null rather than an empty object, so the key stays
  // present.
  Json meeting = meetingMetadata ? meetingMetadata->toJSON() : Json(nullptr);
  return Json{{"conversation_id", conversationID},
              {"started_at", startedAt},
              {"ended_at", orNull(endedAt)},
              {"duration_seconds", orNull(durationSeconds)},
              {"status", status},
              {"audio_source_mode", audioSourceMode},
              {"meeting_metadata", std::move(meeting)},
              {"note_count", noteCount},
              {"character_count", characterCount}};
}

// Items keep the page's order. The cursor is copied unchanged and written as null when the page
// carries none.
ListOutput ListOutput::from(const memory::ConversationPage<memory::ConversationMetadata>& page) {
  ListOutput output{.conversations = {}, .nextCursor = page.nextCursor};
  output.conversations.reserve(page.items.size());
  for (const auto& item : page.items) output.conversations.push_back(ListMetadataOutput::from(item));
  return output;
}

Json ListOutput::toJSON() const {
  return Json{{"conversations", arrayOf(conversations)}, {"next_cursor", orNull(nextCursor)}};
}

SearchMatchOutput SearchMatchOutput::from(const memory::ConversationSearchMatch& match) {
  // The shared fields are built once through ListMetadataOutput::from, so search hits get the same
  // timestamp clamping, count cleaning and note count as list items. They are then moved out of
  // this temporary, and boostedWords, excerpt and anchor are taken straight from the match.
  ListMetadataOutput item = ListMetadataOutput::from(match.metadata);
  return SearchMatchOutput{
      .conversationID = std::move(item.conversationID),
      .startedAt = std::move(item.startedAt),
      .endedAt = std::move(item.endedAt),
      .durationSeconds = item.durationSeconds,
      .status = std::move(item.status),
      .audioSourceMode = std::move(item.audioSourceMode),
      .boostedWords = match.metadata.boostedWords,
      .meetingMetadata = std::move(item.meetingMetadata),
      .noteCount = item.noteCount,
      .characterCount = item.characterCount,
      .excerpt = match.excerpt,
      .anchor = match.anchor,
  };
}

Json SearchMatchOutput::toJSON() const {
  Json meeting = meetingMetadata ? meetingMetadata->toJSON() : Json(nullptr);
  // The same keys as a list item, plus boosted_words, excerpt and anchor; an absent anchor is
  // written as null.
  return Json{{"conversation_id", conversationID},
              {"started_at", startedAt},
              {"ended_at", orNull(endedAt)},
              {"duration_seconds", orNull(durationSeconds)},
              {"status", status},
              {"audio_source_mode", audioSourceMode},
              {"boosted_words", strings(boostedWords)},
              {"meeting_metadata", std::move(meeting)},
              {"note_count", noteCount},
              {"character_count", characterCount},
              {"excerpt", excerpt},
              {"anchor", orNull(anchor)}};
}

// Mirrors ListOutput::from: matches keep the page order and the cursor is copied unchanged.
SearchOutput SearchOutput::from(const memory::ConversationPage<memory::ConversationSearchMatch>& page) {
  SearchOutput output{.matches = {}, .nextCursor = page.nextCursor};
  output.matches.reserve(page.items.size());
  for (const auto& match : page.items) output.matches.push_back(SearchMatchOutput::from(match));
  return output;
}

Json SearchOutput::toJSON() const { return Json{{"matches", arrayOf(matches)}, {"next_cursor", orNull(nextCursor)}}; }

AgentNoteOutput AgentNoteOutput::from(const memory::AgentNote& note) {
  std::optional<std::string> kind;
  // A note without a kind keeps kind empty, which toJSON writes as "kind": null.
  if (note.kind) kind = std::string(memory::rawValue(*note.kind));
  return AgentNoteOutput{
      .id = note.id, .createdAt = note.createdAt, .client = note.client, .kind = std::move(kind), .text = note.text};
}

// Maps notes one by one in their stored order; an empty input gives an empty vector.
std::vector<AgentNoteOutput> AgentNoteOutput::from(const std::vector<memory::AgentNote>& notes) {
  std::vector<AgentNoteOutput> outputs;
  outputs.reserve(notes.size());
  for (const memory::AgentNote& note : notes) outputs.push_back(from(note));
  return outputs;
}

Json AgentNoteOutput::toJSON() const {
  // The creation time is formatted only here, at encoding, with the same clamp as every other
  // timestamp.
  return Json{{"id", id},
              {"created_at", timestampText(createdAt)},
              {"client", orNull(client)},
              {"kind", orNull(kind)},
              {"text", text}};
}

ContextOutput ContextOutput::from(const memory::ConversationContext& context) {
  // Unlike list and search items, this carries the full note objects rather than a count, and the
  // body text is copied unchanged.
  return ContextOutput{
      .conversationID = context.conversationID,
      .startedAt = timestampText(context.startedAt),
      .endedAt = optionalTimestamp(context.endedAt),
      .status = std::string(memory::rawValue(context.status)),
      .bodyFormat = context.bodyFormat,
      .bodyRevision = context.bodyRevision,
      .agentNotes = AgentNoteOutput::from(context.agentNotes),
      .context = context.context,
      .potentiallyIncomplete = context.potentiallyIncomplete,
      .nextCursor = context.nextCursor,
  };
}

Json ContextOutput::toJSON() const {
  return Json{{"conversation_id", conversationID},
              {"started_at", startedAt},
              {"ended_at", orNull(endedAt)},
              {"status", status},
              {"body_format", bodyFormat},
              {"body_revision", bodyRevision},
              {"agent_notes", arrayOf(agentNotes)},
              {"context", context},
              {"potentially_incomplete", potentiallyIncomplete},
              {"next_cursor", orNull(nextCursor)}};
}

Json AgentNotesOutput::toJSON() const {
  return Json{{"agent_notes", arrayOf(notes)},
              {"note_count", static_cast<std::int64_t>(notes.size())},
              {"revision", revision}};
}

Json BoostedPhrasesOutput::toJSON() const { return Json{{"boosted_phrases", strings(boostedPhrases)}}; }

Json SpeakerNamesOutput::toJSON() const { return Json{{"speaker_names", strings(speakerNames)}}; }

Json AttachmentOutput::toJSON() const {
  // byteCount is written as given; the attachment's bytes are not part of this object.
  return Json{{"conversation_id", conversationID},
              {"attachment_id", attachmentID},
              {"filename", filename},
              {"media_type", mediaType},
              {"byte_count", byteCount}};
}

Json AnyEncodable::toJSON() const {
  // The visit picks the encoder for the alternative it holds at compile time: a string vector goes
  // through strings, and the note vector through arrayOf, which calls each note's toJSON.
  return std::visit(
      [](const auto& list) {
        if constexpr (std::is_same_v<std::decay_t<decltype(list)>, std::vector<std::string>>) {
          return strings(list);
        } else {
          return arrayOf(list);
        }
      },
      values);
}

RevisionOutput RevisionOutput::from(const memory::AgentNoteRevision& revision) {
  // The braces around the mapped notes select the note-vector alternative of the variant.
  return RevisionOutput{.revision = revision.revision,
                        .createdAt = revision.createdAt,
                        .client = revision.client,
                        .values = {AgentNoteOutput::from(revision.notes)}};
}

RevisionOutput RevisionOutput::from(const memory::SpeakerNameRevision& revision) {
  // The braces select the string-vector alternative, the same one boosted-phrase revisions use.
  return RevisionOutput{.revision = revision.revision,
                        .createdAt = revision.createdAt,
                        .client = revision.client,
                        .values = {revision.speakerNames}};
}

RevisionOutput RevisionOutput::from(const memory::BoostedPhraseRevision& revision) {
  return RevisionOutput{.revision = revision.revision,
                        .createdAt = revision.createdAt,
                        .client = revision.client,
                        .values = {revision.phrases}};
}

Json RevisionOutput::toJSON(std::string_view valueKey) const {
  // The three fixed keys are set first, and the fourth is named by the caller. The history types
  // pass agent_notes, speaker_names or boosted_phrases, matching the key of their current values.
  Json object{{"revision", revision}, {"created_at", timestampText(createdAt)}, {"client", orNull(client)}};
  object[std::string(valueKey)] = values.toJSON();
  return object;
}

Json RevisionListOutput::toJSON() const {
  // revisions is a span and valueKey a view, so this object must not outlive the vector and key it
  // refers to. Each history toJSON builds it and encodes it within one expression.
  Json array = Json::array();
  for (const RevisionOutput& revision : revisions) array.push_back(revision.toJSON(valueKey));
  return array;
}

namespace {

template <class Revision>
std::vector<RevisionOutput> revisionOutputs(const std::vector<Revision>& revisions) {
  std::vector<RevisionOutput> outputs;
  outputs.reserve(revisions.size());
  for (const Revision& revision : revisions) outputs.push_back(RevisionOutput::from(revision));
  return outputs;
}

}  // namespace

AgentNoteHistoryOutput AgentNoteHistoryOutput::from(const memory::AgentNoteHistory& history) {
  // potentiallyIncomplete is computed by the history record itself. Status becomes its word, as it
  // does in the list and context outputs.
  return AgentNoteHistoryOutput{
      .conversationID = history.conversationID,
      .status = std::string(memory::rawValue(history.status)),
      .potentiallyIncomplete = history.potentiallyIncomplete(),
      .agentNotes = AgentNoteOutput::from(history.currentNotes),
      .revisions = revisionOutputs(history.revisions),
      .hasMore = history.hasMore,
  };
}

Json AgentNoteHistoryOutput::toJSON() const {
  return Json{{"conversation_id", conversationID},
              {"status", status},
              {"potentially_incomplete", potentiallyIncomplete},
              {"agent_notes", arrayOf(agentNotes)},
              {"revisions", RevisionListOutput{revisions, "agent_notes"}.toJSON()},
              {"has_more", hasMore}};
}

SpeakerNameHistoryOutput SpeakerNameHistoryOutput::from(const memory::SpeakerNameHistory& history) {
  // Same shape as the agent-note history, but the current values and each revision's values are
  // plain name strings.
  return SpeakerNameHistoryOutput{
      .conversationID = history.conversationID,
      .status = std::string(memory::rawValue(history.status)),
      .potentiallyIncomplete = history.potentiallyIncomplete(),
      .speakerNames = history.currentSpeakerNames,
      .revisions = revisionOutputs(history.revisions),
      .hasMore = history.hasMore,
  };
}

Json SpeakerNameHistoryOutput::toJSON() const {
  return Json{{"conversation_id", conversationID},
              {"status", status},
              {"potentially_incomplete", potentiallyIncomplete},
              {"speaker_names", strings(speakerNames)},
              {"revisions", RevisionListOutput{revisions, "speaker_names"}.toJSON()},
              {"has_more", hasMore}};
}

BoostedPhraseHistoryOutput BoostedPhraseHistoryOutput::from(const memory::BoostedPhraseHistory& history) {
  // A global list, so the history maps no conversation id or status, only the current phrases, the
  // revisions and hasMore.
  return BoostedPhraseHistoryOutput{
      .boostedPhrases = history.currentPhrases,
      .revisions = revisionOutputs(history.revisions),
      .hasMore = history.hasMore,
  };
}

Json BoostedPhraseHistoryOutput::toJSON() const {
  // The revisions' phrases go under boosted_phrases, the same key as the current list.
  return Json{{"boosted_phrases", strings(boostedPhrases)},
              {"revisions", RevisionListOutput{revisions, "boosted_phrases"}.toJSON()},
              {"has_more", hasMore}};
}

}  // namespace tavro::tools
