/*
 * Pairs each label enumeration with a LabelValues table of raw strings, indexed by each case's
 * ordinal, and builds three generic helpers on that pairing: rawValue indexes the table,
 * parseRawValue scans it, and allCases takes its size. An enumeration without a LabelValues
 * specialization fails the TelemetryLabel concept, so the helpers reject it at compile time.
 * Adding, removing or reordering a case requires the same change at the same position in its
 * table.
 */
#pragma once

// The closed vocabulary of usage telemetry: the twelve event names and the label enumerations.
// Every value here leaves the machine (the spool is drained and uploaded), so each is an external
// contract compared exactly: case-sensitive, no trimming, no folding. A label enters an event as
// a TelemetryValue label holding its raw value.

#include <array>
#include <concepts>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <type_traits>

#include "memory/MemoryModel.h"

namespace tavro::telemetry::TelemetryProjection {

// The only event names the schema check accepts.
namespace EventName {
// Each string is sent as it is written; changing a string changes the external name, while
// renaming the C++ constant does not.
inline constexpr std::string_view appLaunched = "app_launched";
inline constexpr std::string_view audioInputProblem = "audio_input_problem";
inline constexpr std::string_view startRefused = "start_refused";
inline constexpr std::string_view mcpToolInvoked = "mcp_tool_invoked";  // the server's only event
inline constexpr std::string_view sessionCompleted = "session_completed";
inline constexpr std::string_view sessionInterrupted = "session_interrupted";
inline constexpr std::string_view captionLagOnset = "caption_lag_onset";
inline constexpr std::string_view metricsSampleGap = "metrics_sample_gap";
inline constexpr std::string_view callSaved = "call_saved";
inline constexpr std::string_view modelPrepared = "model_prepared";
inline constexpr std::string_view modelLoaded = "model_loaded";
inline constexpr std::string_view memoryStartup = "memory_startup";
}  // namespace EventName

// Label enumerations. The cases are declared in their fixed case order; LabelValues<E>::values
// lists the raw values in that same order (the case's ordinal is its index).

// The fourteen MCP tools. This order is telemetry's own and differs on purpose from the order of
// the tool catalogue.
enum class MCPTool {
  // Each case's ordinal is its index in LabelValues<MCPTool>::values, so getUsageGuide is 0 and
  // getAttachment is 13. Inserting a tool here means inserting its string at the same index.
  getUsageGuide, listConversations, searchConversations, getConversationContext, getBoostedPhrases,
  setBoostedPhrases, setAgentNotes, addAgentNotes, removeAgentNotes, getAgentNotesHistory,
  setSpeakerNames, getSpeakerNamesHistory, getBoostedPhrasesHistory, getAttachment,
};
// Mirrors memory::ConversationStatus case for case. A case added to either enumeration needs the
// other one and the switch in conversationStatus updated as well.
enum class MCPConversationStatus { recording, finalizing, ready, interrupted, degraded };
// other is an ordinary label. parseRawValue never maps an unknown string to it, so any fallback to
// other must be chosen by the caller.
enum class MCPClient { claudeCode, claudeDesktop, codex, chatgpt, cursor, opencode, other };
enum class MCPErrorKind {
  invalidArguments, conversationNotFound, anchorStale, cursorStale, databaseBusy, schemaIncompatible,
  memoryUpgradeRequired, memoryUnavailable, internalError,
};
enum class AudioInputProblem {
  suspectedSilence, unavailable, permissionDenied, conversionFailed, routeChanged, checkTimedOut, healthDegraded,
};
enum class PowerSource { ac, battery, ups, unknown };
enum class ThermalState { nominal, fair, serious, critical };
enum class MemoryPressure { normal, warning, critical };
enum class SessionEnd { user, idleTimeout, silentMicrophone, microphoneLost, other };
enum class CallOutput { headphones, loudspeaker, unclassified };
enum class AudioTransport { builtIn, bluetooth, usb, other, unknown };
enum class MicrophoneStart { adopted, cold };
enum class CallSaveOutcome { saved, degraded, failed, unconfirmed };
enum class CallSaveReason {
  none, asrIncomplete, audioCaptureIncomplete, audioCaptureUncertain, metadataWrite, transcriptWrite,
  writerMissing, stopWrite, finishWrite, other,
};
enum class ModelPreparation { ready, degraded, needsInternet, failed };
enum class ModelEngine { fast, standard };
enum class MemoryStartup { recovered, failed };
// The case storeError is sent as conversation_store_error; this raw value does not follow from the
// case name.
enum class MemoryStartupError {
  mcpServerSignatureRejected, databaseBusy, schemaTooNew, schemaTooOld, unavailable, storeError, unknown,
};
enum class PreviousExit { clean, unclean, unknown };
enum class InterruptedPhase { recording, stopping };
enum class StartMode { dictation, callTranscription, other };
// Three microphone cases are sent in a shortened form: microphonePermission as mic_permission,
// microphoneUnavailable as mic_unavailable, and microphoneCheckTimedOut as mic_check_timeout.
enum class StartRefusal {
  modelLoading, needsInternet, modelFailed, captureNotReady, microphonePermission, microphoneUnavailable,
  microphoneCheckTimedOut, systemAudioUnavailable, startError,
};

// Declared but never defined in general, so only the enumerations that have a specialization below
// satisfy TelemetryLabel.
template <class Label>
struct LabelValues;

// Fourteen strings, one per MCPTool case in declaration order. The array's size also sets the size
// of allCases<MCPTool>().
template <> struct LabelValues<MCPTool> {
  static constexpr std::string_view values[] = {
      "get_usage_guide", "list_conversations", "search_conversations", "get_conversation_context",
      "get_boosted_phrases", "set_boosted_phrases", "set_agent_notes", "add_agent_notes",
      "remove_agent_notes", "get_agent_notes_history", "set_speaker_names", "get_speaker_names_history",
      "get_boosted_phrases_history", "get_attachment"};
};
template <> struct LabelValues<MCPConversationStatus> {
  static constexpr std::string_view values[] = {"recording", "finalizing", "ready", "interrupted", "degraded"};
};
template <> struct LabelValues<MCPClient> {
  static constexpr std::string_view values[] = {"claude_code", "claude_desktop", "codex", "chatgpt",
                                                "cursor",      "opencode",       "other"};
};
template <> struct LabelValues<MCPErrorKind> {
  static constexpr std::string_view values[] = {
      "invalid_arguments", "conversation_not_found", "anchor_stale",          "cursor_stale",    "database_busy",
      "schema_incompatible", "memory_upgrade_required", "memory_unavailable", "internal_error"};
};
template <> struct LabelValues<AudioInputProblem> {
  static constexpr std::string_view values[] = {"suspected_silence", "unavailable",   "permission_denied",
                                                "conversion_failed", "route_changed", "check_timed_out",
                                                "health_degraded"};
};
template <> struct LabelValues<PowerSource> {
  static constexpr std::string_view values[] = {"ac", "battery", "ups", "unknown"};
};
template <> struct LabelValues<ThermalState> {
  static constexpr std::string_view values[] = {"nominal", "fair", "serious", "critical"};
};
template <> struct LabelValues<MemoryPressure> {
  static constexpr std::string_view values[] = {"normal", "warning", "critical"};
};
template <> struct LabelValues<SessionEnd> {
  static constexpr std::string_view values[] = {"user", "idle_timeout", "silent_microphone", "microphone_lost",
                                                "other"};
};
template <> struct LabelValues<CallOutput> {
  static constexpr std::string_view values[] = {"headphones", "loudspeaker", "unclassified"};
};
template <> struct LabelValues<AudioTransport> {
  static constexpr std::string_view values[] = {"built_in", "bluetooth", "usb", "other", "unknown"};
};
template <> struct LabelValues<MicrophoneStart> {
  static constexpr std::string_view values[] = {"adopted", "cold"};
};
template <> struct LabelValues<CallSaveOutcome> {
  static constexpr std::string_view values[] = {"saved", "degraded", "failed", "unconfirmed"};
};
template <> struct LabelValues<CallSaveReason> {
  static constexpr std::string_view values[] = {
      "none",           "asr_incomplete",   "audio_capture_incomplete", "audio_capture_uncertain",
      "metadata_write", "transcript_write", "writer_missing",           "stop_write",
      "finish_write",   "other"};
};
template <> struct LabelValues<ModelPreparation> {
  static constexpr std::string_view values[] = {"ready", "degraded", "needs_internet", "failed"};
};
template <> struct LabelValues<ModelEngine> {
  static constexpr std::string_view values[] = {"fast", "standard"};
};
template <> struct LabelValues<MemoryStartup> {
  static constexpr std::string_view values[] = {"recovered", "failed"};
};
template <> struct LabelValues<MemoryStartupError> {
  static constexpr std::string_view values[] = {"mcp_server_signature_rejected", "database_busy", "schema_too_new",
                                                "schema_too_old", "unavailable", "conversation_store_error",
                                                "unknown"};
};
template <> struct LabelValues<PreviousExit> {
  static constexpr std::string_view values[] = {"clean", "unclean", "unknown"};
};
template <> struct LabelValues<InterruptedPhase> {
  static constexpr std::string_view values[] = {"recording", "stopping"};
};
template <> struct LabelValues<StartMode> {
  static constexpr std::string_view values[] = {"dictation", "call_transcription", "other"};
};
template <> struct LabelValues<StartRefusal> {
  static constexpr std::string_view values[] = {
      "model_loading",   "needs_internet",    "model_failed",           "capture_not_ready", "mic_permission",
      "mic_unavailable", "mic_check_timeout", "system_audio_unavailable", "start_error"};
};

// An enumeration of this vocabulary.
template <class Label>
concept TelemetryLabel = std::is_enum_v<Label> && requires { LabelValues<Label>::values; };

// The case's raw value, e.g. rawValue(MCPTool::getAttachment) == "get_attachment".
template <TelemetryLabel Label>
constexpr std::string_view rawValue(Label value) {
  // Precondition: value is one of the declared cases. Its ordinal indexes the table directly; for
  // example, MCPTool::getAttachment has ordinal 13 and reads the last of fourteen entries.
  return LabelValues<Label>::values[static_cast<std::size_t>(value)];
}

// The case whose raw value equals `text` as a whole string (case-sensitive, no trimming), or
// nothing; never fails.
template <TelemetryLabel Label>
constexpr std::optional<Label> parseRawValue(std::string_view text) {
  // Scans linearly in case order and returns the first equal entry. A string from another
  // enumeration's table, such as "other" for MCPTool, gives nothing.
  const auto& values = LabelValues<Label>::values;
  for (std::size_t i = 0; i < std::size(values); ++i) {
    if (values[i] == text) return static_cast<Label>(i);
  }
  return std::nullopt;
}

// Every case in case order.
template <TelemetryLabel Label>
constexpr auto allCases() {
  // Each slot i is set to the case with ordinal i. Because the function is constexpr, it can fill
  // compile-time tables; for example, allCases<MicrophoneStart>() is {adopted, cold}.
  std::array<Label, std::size(LabelValues<Label>::values)> cases{};
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = static_cast<Label>(i);
  return cases;
}

// The telemetry status of a store status (the two enumerations mirror each other case for case).
MCPConversationStatus conversationStatus(memory::ConversationStatus status);

}  // namespace tavro::telemetry::TelemetryProjection
