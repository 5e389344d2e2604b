#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "telemetry/TelemetryEvent.h"

// The schema check: the one gate between the event builders and stored telemetry. Every event
// name of the vocabulary has a schema of required labels, optional labels, integer, percent and
// double keys; an event is reduced to what its schema declares, or rejected as a whole.
namespace tavro::telemetry::TelemetryProjection {

using LabelSet = std::vector<std::string_view>;
using LabelTable = std::map<std::string_view, LabelSet, std::less<>>;

// The form of an accepted server version: one to four dot-separated groups of one to eight ASCII
// digits, optionally followed by one blank and such groups in parentheses (e.g. "1.4.2 (1402)").
inline constexpr std::string_view versionPattern =
    R"([0-9]{1,8}(\.[0-9]{1,8}){0,3}( \([0-9]{1,8}(\.[0-9]{1,8}){0,3}\))?)";

// The six speech-recognition load keys of the session events.
inline constexpr std::array<std::string_view, 6> recognitionLoadCounts = {
    "mic_asr_busy_pct",    "mic_asr_wait_max_ms",    "mic_asr_first_ms",
    "system_asr_busy_pct", "system_asr_wait_max_ms", "system_asr_first_ms"};

// The optional labels of "caption_lag_onset" and of the two session events, by key, with their
// allowed texts. Built once per process on first use (thread-safe), read-only afterwards.
const LabelTable& onsetLabelTable();
const LabelTable& sessionLabelTable();

// Whether `table` allows `text` under `key` (false for a key the table lacks).
bool allowsLabel(const LabelTable& table, std::string_view key, std::string_view text);

// True for exactly "unknown" and for a text that matches versionPattern as a whole. Pure.
bool isAcceptedServerVersion(std::string_view text);

// The event reduced to its schema, or nothing when it is unacceptable as a whole: its time is not
// finite, its name is none of the twelve (compared exactly), or a required label is missing, not
// a label or not allowed. Surviving properties: allowed optional labels; integer keys holding an
// integer >= 0; percent keys holding an integer 0...100; double keys holding a finite number >= 0
// (an integer becomes a double; above 100 refused for "host_cpu_busy_pct_max" and
// "tavro_cpu_share_pct_max"); for "mcp_tool_invoked" also "mcp_server_version" when
// isAcceptedServerVersion accepts it. Booleans and undeclared keys never survive.
// Pure, never throws except std::bad_alloc, thread-safe.
std::optional<TelemetryEvent> validated(const TelemetryEvent& event);

}  // namespace tavro::telemetry::TelemetryProjection
