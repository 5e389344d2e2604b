/*
 * Checks the telemetry label enumerations. Each case's raw value, listed in case order, must match
 * an expected list, parse back to the same case, and be distinct within its type. Parsing is exact
 * and scoped to one enumeration, and each store conversation status maps to the status label with
 * the same raw value. valuesInCaseOrder collects the list that each test compares and, as it goes,
 * runs the round-trip and distinctness checks.
 */
#include "telemetry/TelemetryVocabulary.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tavro::telemetry::TelemetryProjection {
namespace {

// Gathers raw values in allCases order, so a reordered, renamed, added or removed case changes the
// returned list and fails the caller's comparison.
template <TelemetryLabel Label>
std::vector<std::string_view> valuesInCaseOrder() {
  std::vector<std::string_view> values;
  for (Label label : allCases<Label>()) {
    values.push_back(rawValue(label));
    // Each case must round-trip: parsing its own raw value gives the same case back.
    EXPECT_EQ(parseRawValue<Label>(rawValue(label)), label) << rawValue(label);
  }
  // A set drops duplicates, so a smaller set means two cases share a raw value.
  EXPECT_EQ(std::set<std::string_view>(values.begin(), values.end()).size(), values.size()) << "distinct values";
  return values;
}

using Values = std::vector<std::string_view>;

// Telemetry's tool order differs on purpose from the catalogue's: set_agent_notes comes before
// add_agent_notes, and set_speaker_names after get_agent_notes_history.
TEST(TelemetryVocabularyTest, ToolsErrorKindsAndClientsAreTheServersLabelsInOrder) {
  EXPECT_EQ(valuesInCaseOrder<MCPTool>(),
            (Values{"get_usage_guide", "list_conversations", "search_conversations", "get_conversation_context",
                    "get_boosted_phrases", "set_boosted_phrases", "set_agent_notes", "add_agent_notes",
                    "remove_agent_notes", "get_agent_notes_history", "set_speaker_names",
                    "get_speaker_names_history", "get_boosted_phrases_history", "get_attachment"}));
  EXPECT_EQ(valuesInCaseOrder<MCPErrorKind>(),
            (Values{"invalid_arguments", "conversation_not_found", "anchor_stale", "cursor_stale", "database_busy",
                    "schema_incompatible", "memory_upgrade_required", "memory_unavailable", "internal_error"}));
  EXPECT_EQ(valuesInCaseOrder<MCPClient>(),
            (Values{"claude_code", "claude_desktop", "codex", "chatgpt", "cursor", "opencode", "other"}));
  EXPECT_EQ(valuesInCaseOrder<MCPConversationStatus>(),
            (Values{"recording", "finalizing", "ready", "interrupted", "degraded"}));
}

TEST(TelemetryVocabularyTest, AppEnumerationsHaveTheirValuesInOrder) {
  EXPECT_EQ(valuesInCaseOrder<AudioInputProblem>(),
            (Values{"suspected_silence", "unavailable", "permission_denied", "conversion_failed", "route_changed",
                    "check_timed_out", "health_degraded"}));
  EXPECT_EQ(valuesInCaseOrder<PowerSource>(), (Values{"ac", "battery", "ups", "unknown"}));
  EXPECT_EQ(valuesInCaseOrder<ThermalState>(), (Values{"nominal", "fair", "serious", "critical"}));
  EXPECT_EQ(valuesInCaseOrder<MemoryPressure>(), (Values{"normal", "warning", "critical"}));
  EXPECT_EQ(valuesInCaseOrder<SessionEnd>(),
            (Values{"user", "idle_timeout", "silent_microphone", "microphone_lost", "other"}));
  EXPECT_EQ(valuesInCaseOrder<CallOutput>(), (Values{"headphones", "loudspeaker", "unclassified"}));
  EXPECT_EQ(valuesInCaseOrder<AudioTransport>(), (Values{"built_in", "bluetooth", "usb", "other", "unknown"}));
  EXPECT_EQ(valuesInCaseOrder<MicrophoneStart>(), (Values{"adopted", "cold"}));
  EXPECT_EQ(valuesInCaseOrder<CallSaveOutcome>(), (Values{"saved", "degraded", "failed", "unconfirmed"}));
  EXPECT_EQ(valuesInCaseOrder<CallSaveReason>(),
            (Values{"none", "asr_incomplete", "audio_capture_incomplete", "audio_capture_uncertain",
                    "metadata_write", "transcript_write", "writer_missing", "stop_write", "finish_write", "other"}));
  EXPECT_EQ(valuesInCaseOrder<ModelPreparation>(), (Values{"ready", "degraded", "needs_internet", "failed"}));
  EXPECT_EQ(valuesInCaseOrder<ModelEngine>(), (Values{"fast", "standard"}));
  EXPECT_EQ(valuesInCaseOrder<MemoryStartup>(), (Values{"recovered", "failed"}));
  EXPECT_EQ(valuesInCaseOrder<MemoryStartupError>(),
            (Values{"mcp_server_signature_rejected", "database_busy", "schema_too_new", "schema_too_old",
                    "unavailable", "conversation_store_error", "unknown"}));
  EXPECT_EQ(valuesInCaseOrder<PreviousExit>(), (Values{"clean", "unclean", "unknown"}));
  EXPECT_EQ(valuesInCaseOrder<InterruptedPhase>(), (Values{"recording", "stopping"}));
  EXPECT_EQ(valuesInCaseOrder<StartMode>(), (Values{"dictation", "call_transcription", "other"}));
  EXPECT_EQ(valuesInCaseOrder<StartRefusal>(),
            (Values{"model_loading", "needs_internet", "model_failed", "capture_not_ready", "mic_permission",
                    "mic_unavailable", "mic_check_timeout", "system_audio_unavailable", "start_error"}));
  // Reworded values belong to the right cases.
  EXPECT_EQ(rawValue(MemoryStartupError::storeError), "conversation_store_error");
  EXPECT_EQ(rawValue(StartRefusal::microphoneCheckTimedOut), "mic_check_timeout");
  EXPECT_EQ(rawValue(AudioTransport::builtIn), "built_in");
}

// Only the exact word parses: other letter case, surrounding spaces, a hyphen, the empty string
// and camelCase all give nullopt.
TEST(TelemetryVocabularyTest, ParsingIsExactAndPerEnumeration) {
  EXPECT_EQ(parseRawValue<MCPTool>("get_attachment"), MCPTool::getAttachment);
  for (const char* text : {"GET_ATTACHMENT", " get_attachment", "get-attachment", "get_attachment ", "",
                           "getAttachment"}) {
    EXPECT_EQ(parseRawValue<MCPTool>(text), std::nullopt) << text;
  }
  // The same word parses in three enumerations, each to its own case, and fails in PowerSource,
  // which has no such value.
  EXPECT_EQ(parseRawValue<MCPConversationStatus>("degraded"), MCPConversationStatus::degraded);
  EXPECT_EQ(parseRawValue<CallSaveOutcome>("degraded"), CallSaveOutcome::degraded);
  EXPECT_EQ(parseRawValue<ModelPreparation>("degraded"), ModelPreparation::degraded);
  EXPECT_EQ(parseRawValue<PowerSource>("degraded"), std::nullopt);
}

TEST(TelemetryVocabularyTest, StoreStatusesMapToTheStatusLabelOfTheSameName) {
  // For each case of the store's status enumeration, conversationStatus must pick the label whose
  // raw value equals the store's, so the mapping can only pair statuses by their raw values.
  for (memory::ConversationStatus status : memory::allCases<memory::ConversationStatus>()) {
    EXPECT_EQ(rawValue(conversationStatus(status)), memory::rawValue(status));
  }
}

}  // namespace
}  // namespace tavro::telemetry::TelemetryProjection
