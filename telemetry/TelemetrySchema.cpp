/*
 * Checks telemetry events against a fixed schema per event name and returns a copy holding only
 * the properties that schema allows. The schemas table is built once and maps each known name to a
 * Schema. validated rejects an event whose time is not finite, whose name is absent from that
 * table, or whose required labels are missing or not allowed. Otherwise it keeps each optional
 * label, integer, percent and double property that passes its check. The session and onset label
 * tables and the server-version test are also exposed on their own.
 */
#include "telemetry/TelemetrySchema.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <utility>

#include "memory/ConversationStoreError.h"
#include "telemetry/TelemetryVocabulary.h"

namespace tavro::telemetry::TelemetryProjection {

namespace {

// For each event name: labels that must be present with an allowed value, labels kept only when
// allowed, and keys kept only as non-negative integers, as integers from 0 to 100, or as finite
// non-negative numbers.
struct Schema {
  std::vector<std::pair<std::string_view, LabelSet>> requiredLabels;
  LabelTable optionalLabels;
  std::vector<std::string_view> integerKeys;
  std::vector<std::string_view> percentKeys;
  std::vector<std::string_view> doubleKeys;
};

template <TelemetryLabel Label>
LabelSet labelsOf() {
  const auto& values = LabelValues<Label>::values;
  return LabelSet(std::begin(values), std::end(values));
}

// Boolean-like properties are accepted only as the label texts "true" and "false".
const LabelSet& trueFalse() {
  static const LabelSet set = {"true", "false"};
  return set;
}

const LabelSet& sourceLabels() {
  static const LabelSet set = {"microphone", "system_audio"};
  return set;
}

std::vector<std::string_view> sessionIntegerKeys() {
  std::vector<std::string_view> keys = {"char_count", "note_count", "typo_count", "first_audio_delay_ms"};
  // The recognition load count keys join the session integers after the first four.
  keys.insert(keys.end(), recognitionLoadCounts.begin(), recognitionLoadCounts.end());
  keys.insert(keys.end(), {"power_source_transitions", "low_power_mode_transitions", "swap_used_mb_max",
                           "metrics_sample_count", "footprint_mb_max"});
  keys.insert(keys.end(), {"mic_caption_age_p50_ms", "mic_caption_age_p95_ms", "mic_caption_age_max_ms",
                           "mic_oldest_queued_ms_max", "mic_drain_ms", "system_caption_age_p50_ms",
                           "system_caption_age_p95_ms", "system_caption_age_max_ms", "system_oldest_queued_ms_max",
                           "system_drain_ms"});
  keys.insert(keys.end(), {"caption_stale_episodes", "stop_to_last_caption_ms", "overlay_frozen_after_stop_ms",
                           "live_out_of_order_line_count", "live_overlap_line_count"});
  return keys;
}

std::vector<std::string_view> sessionDoubleKeys() {
  std::vector<std::string_view> keys = {"duration_sec",
                                        "audio_sec",
                                        "battery_sec",
                                        "battery_below_10pct_sec",
                                        "power_unknown_sec",
                                        "memory_pressure_warning_or_worse_sec",
                                        "thermal_fair_or_worse_sec",
                                        "metrics_largest_gap_sec",
                                        "memory_pressure_warning_first_offset_sec",
                                        "memory_pressure_critical_first_offset_sec",
                                        "thermal_fair_first_offset_sec",
                                        "thermal_serious_first_offset_sec",
                                        "thermal_critical_first_offset_sec",
                                        "battery_below_10pct_first_offset_sec"};
  keys.insert(keys.end(), {"mic_queued_audio_sec_max", "mic_backlog_at_stop_audio_sec", "system_queued_audio_sec_max",
                           "system_backlog_at_stop_audio_sec"});
  keys.insert(keys.end(), {"caption_stale_visible_sec", "caption_lag_onset_offset_sec", "live_out_of_order_max_sec",
                           "live_overlap_max_sec", "load_1m_max", "pageins_per_min_max", "disk_read_mb_per_min_max",
                           "system_pageins_per_min_max", "system_pageouts_per_min_max", "disk_free_gb_min",
                           "host_cpu_busy_pct_max", "tavro_cpu_share_pct_max"});
  return keys;
}

Schema sessionSchema(std::pair<std::string_view, LabelSet> secondRequired) {
  // Built on the first call and copied into each Schema, so both session events share the same
  // numeric keys.
  static const std::vector<std::string_view> integers = sessionIntegerKeys();
  static const std::vector<std::string_view> doubles = sessionDoubleKeys();
  // Both session events require "destination" and differ only in their second required label;
  // every other session property is optional.
  return Schema{
      {{"destination", labelsOf<StartMode>()}, std::move(secondRequired)},
      sessionLabelTable(),
      integers,
      {"battery_pct_start", "battery_pct_at_stop_request", "battery_pct_min"},
      doubles,
  };
}

LabelSet invalidArgumentReasons() {
  LabelSet set;
  // The raw text of each invalid-argument reason becomes an allowed "error_reason" label.
  for (memory::InvalidArgumentReason reason : memory::allInvalidArgumentReasons()) {
    set.push_back(memory::rawValue(reason));
  }
  return set;
}

const std::map<std::string_view, Schema, std::less<>>& schemas() {
  // Built once on first use; C++ runs the initialization of a function-local static exactly once,
  // even with concurrent callers.
  static const std::map<std::string_view, Schema, std::less<>> table = [] {
    std::map<std::string_view, Schema, std::less<>> built;
    // validated rejects any event missing from this table. App launch has no required label, so an
    // event with none of its properties still passes, with an empty property map.
    built[EventName::appLaunched] = {{}, {{"previous_exit", labelsOf<PreviousExit>()}}, {"uploads_dropped", "uploads_failed"}, {}, {}};
    built[EventName::audioInputProblem] = {
        {{"source", sourceLabels()}, {"reason", labelsOf<AudioInputProblem>()}}, {}, {}, {}, {}};
    built[EventName::startRefused] = {
        {{"mode", labelsOf<StartMode>()}, {"reason", labelsOf<StartRefusal>()}}, {}, {}, {}, {}};
    // "mcp_server_version" is absent from this schema; validated checks it separately.
    built[EventName::mcpToolInvoked] = {
        {{"tool", labelsOf<MCPTool>()}, {"result", {"ok", "error"}}},
        {{"error_kind", labelsOf<MCPErrorKind>()},
         {"error_reason", invalidArgumentReasons()},
         {"client", labelsOf<MCPClient>()},
         {"conversation_status", labelsOf<MCPConversationStatus>()}},
        {"n_returned"},
        {},
        {"conversation_age_sec", "conversation_duration_sec"}};
    built[EventName::sessionCompleted] =
        sessionSchema({"result", {"empty", "failed", "deferred", "completed", "unknown"}});
    built[EventName::sessionInterrupted] = sessionSchema({"phase", labelsOf<InterruptedPhase>()});
    built[EventName::captionLagOnset] = {{{"source", sourceLabels()}},
                                         onsetLabelTable(),
                                         {"caption_age_ms", "mic_oldest_queued_ms", "system_oldest_queued_ms"},
                                         {"onset_battery_pct"},
                                         {"offset_sec", "mic_queued_audio_sec", "system_queued_audio_sec"}};
    built[EventName::metricsSampleGap] = {
        {{"session_active", trueFalse()}},
        {},
        {"recorder_queue_delay_ms", "recorder_pending_records", "heartbeat_late_max_ms"},
        {},
        {"expected_interval_sec", "gap_sec"}};
    built[EventName::callSaved] = {
        {{"outcome", labelsOf<CallSaveOutcome>()}, {"reason", labelsOf<CallSaveReason>()}}, {}, {}, {}, {}};
    built[EventName::modelPrepared] = {{{"result", labelsOf<ModelPreparation>()}}, {}, {}, {}, {"duration_sec"}};
    built[EventName::modelLoaded] = {{{"engine", labelsOf<ModelEngine>()}}, {}, {}, {}, {}};
    built[EventName::memoryStartup] = {{{"result", labelsOf<MemoryStartup>()}},
                                       {{"error_kind", labelsOf<MemoryStartupError>()}},
                                       {"n_recovered"},
                                       {},
                                       {}};
    return built;
  }();
  return table;
}

// Exact, case-sensitive comparison by linear search.
bool contains(const LabelSet& set, std::string_view text) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

// These two doubles are percentages, so validated also drops values above 100.
bool isCappedDoubleKey(std::string_view key) {
  return key == "host_cpu_busy_pct_max" || key == "tavro_cpu_share_pct_max";
}

// Consumes one to four dot-separated groups of one to eight ASCII digits from `position`.
bool consumeDigitGroups(std::string_view text, std::size_t& position) {
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      // Fewer than four groups is fine: after any group not followed by a dot, the scan stops and
      // returns true.
      if (position >= text.size() || text[position] != '.') return true;
      ++position;
    }
    std::size_t digits = 0;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
      ++position;
      ++digits;
    }
    // An empty group fails, so "1." and ".5" are rejected; a ninth digit in a row fails as well.
    if (digits < 1 || digits > 8) return false;
  }
  return true;
}

}  // namespace

const LabelTable& onsetLabelTable() {
  // The label properties of a caption-lag onset, used as that event's optional labels.
  static const LabelTable table = {
      {"onset_power_source", labelsOf<PowerSource>()},
      {"onset_low_power_mode", trueFalse()},
      {"onset_memory_pressure", labelsOf<MemoryPressure>()},
      {"onset_thermal_state", labelsOf<ThermalState>()},
  };
  return table;
}

const LabelTable& sessionLabelTable() {
  // The optional labels shared by both session events; input and output transport use the same
  // label type.
  static const LabelTable table = {
      {"ended_by", labelsOf<SessionEnd>()},
      {"call_output", labelsOf<CallOutput>()},
      {"mic_start", labelsOf<MicrophoneStart>()},
      {"input_transport", labelsOf<AudioTransport>()},
      {"output_transport", labelsOf<AudioTransport>()},
      {"thermal_state", labelsOf<ThermalState>()},
      {"memory_pressure", labelsOf<MemoryPressure>()},
      {"power_source_start", labelsOf<PowerSource>()},
      {"power_source_at_stop_request", labelsOf<PowerSource>()},
      {"low_power_mode_start", trueFalse()},
      {"low_power_mode_at_stop_request", trueFalse()},
      {"power_coverage", {"full", "partial", "unsupported"}},
      {"memory_pressure_max", labelsOf<MemoryPressure>()},
      {"thermal_state_max", labelsOf<ThermalState>()},
  };
  return table;
}

bool allowsLabel(const LabelTable& table, std::string_view key, std::string_view text) {
  // An unknown key allows no text.
  const auto it = table.find(key);
  return it != table.end() && contains(it->second, text);
}

bool isAcceptedServerVersion(std::string_view text) {
  // Accepts "unknown", "<groups>" or "<groups> (<groups>)": "1.4 (210)" passes, while "1.4 (210) "
  // and "v1.4" fail.
  if (text == "unknown") return true;
  std::size_t position = 0;
  if (!consumeDigitGroups(text, position)) return false;
  if (position == text.size()) return true;
  // A fifth group is never consumed, so "1.2.3.4.5" stops at ".5" and fails this test.
  if (text.substr(position, 2) != " (") return false;
  position += 2;
  if (!consumeDigitGroups(text, position)) return false;
  return text.substr(position) == ")";
}

std::optional<TelemetryEvent> validated(const TelemetryEvent& event) {
  // A non-finite time is rejected before the name lookup, since encode would throw on it.
  if (!std::isfinite(event.occurredAt)) return std::nullopt;
  const auto found = schemas().find(event.name);
  if (found == schemas().end()) return std::nullopt;
  const Schema& schema = found->second;
  const TelemetryProperties& properties = event.properties;
  // Only keys that the schema names are copied into kept, so unknown properties are dropped
  // without rejecting the event.
  TelemetryProperties kept;

  if (event.name == EventName::mcpToolInvoked) {
    if (auto it = properties.find("mcp_server_version"); it != properties.end()) {
      // A server version that is not a label, or that fails the shape test, is dropped; the event
      // still passes.
      if (const std::string* text = it->second.labelText(); text != nullptr && isAcceptedServerVersion(*text)) {
        kept.emplace(it->first, it->second);
      }
    }
  }
  for (const auto& [key, allowed] : schema.requiredLabels) {
    const auto it = properties.find(std::string(key));
    // A missing or disallowed required label rejects the whole event; every later check drops only
    // the one property.
    if (it == properties.end()) return std::nullopt;
    const std::string* text = it->second.labelText();
    if (text == nullptr || !contains(allowed, *text)) return std::nullopt;
    kept.emplace(it->first, it->second);
  }
  for (const auto& [key, allowed] : schema.optionalLabels) {
    const auto it = properties.find(std::string(key));
    if (it == properties.end()) continue;
    if (const std::string* text = it->second.labelText(); text != nullptr && contains(allowed, *text)) {
      kept.emplace(it->first, it->second);
    }
  }
  for (std::string_view key : schema.integerKeys) {
    const auto it = properties.find(std::string(key));
    if (it == properties.end()) continue;
    // A property with no integer value, or with a negative one, is dropped.
    if (auto value = it->second.integerValue(); value && *value >= 0) kept.emplace(it->first, it->second);
  }
  for (std::string_view key : schema.percentKeys) {
    const auto it = properties.find(std::string(key));
    if (it == properties.end()) continue;
    // E.g. a battery value of 101 or -1 is dropped, while 0 and 100 are kept.
    if (auto value = it->second.integerValue(); value && *value >= 0 && *value <= 100) {
      kept.emplace(it->first, it->second);
    }
  }
  for (std::string_view key : schema.doubleKeys) {
    const auto it = properties.find(std::string(key));
    if (it == properties.end()) continue;
    std::optional<double> number = it->second.numberValue();
    // An integer property takes precedence and is converted, so 3 is kept as the number 3.0 and
    // not as an integer.
    if (auto integer = it->second.integerValue()) number = static_cast<double>(*integer);
    if (!number || !std::isfinite(*number) || *number < 0) continue;
    if (isCappedDoubleKey(key) && *number > 100) continue;
    // Minus zero passes the check above, since -0.0 < 0 is false, and is stored as 0.0; every kept
    // value is rewritten as a number.
    kept.emplace(it->first, TelemetryValue::number(*number == 0 ? 0.0 : *number));
  }
  // The name and time stay unchanged; only the property map is filtered.
  return TelemetryEvent{event.name, event.occurredAt, std::move(kept)};
}

}  // namespace tavro::telemetry::TelemetryProjection
