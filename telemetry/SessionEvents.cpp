/*
 * Turns the fields of a stopped session into the properties of "session_completed" and
 * "session_interrupted", and supplies the strict field readers the other projections share.
 * completedProperties reads the named fields first. It then walks a fixed table of pass-through
 * keys whose telemetry key is also the field key, except where appKeyRenames maps an older app
 * field onto it. Numbers are read by nonNegativeInt and nonNegativeDouble, which accept only the
 * whole text in a fixed C-locale form. Anything unreadable or out of range is left out rather than
 * sent.
 */
#include "telemetry/SessionEvents.h"

#include <clocale>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <utility>
#include <vector>

#include "telemetry/TelemetrySchema.h"

namespace tavro::telemetry::TelemetryProjection {

namespace {

// How a pass-through key's field text is read.
enum class Reading { allowedLabel, integer, percent, number, roundedNumber };

// Built once on first use and kept; static initialisation makes the first call thread-safe. Each
// row pairs a telemetry key with the way completedProperties reads its text.
const std::vector<std::pair<std::string_view, Reading>>& passThroughKeys() {
  static const std::vector<std::pair<std::string_view, Reading>> keys = [] {
    std::vector<std::pair<std::string_view, Reading>> table;
    const auto add = [&table](Reading reading, std::initializer_list<std::string_view> names) {
      for (std::string_view name : names) table.emplace_back(name, reading);
    };
    add(Reading::allowedLabel, {"power_source_start", "power_source_at_stop_request", "low_power_mode_start",
                                "low_power_mode_at_stop_request", "power_coverage", "memory_pressure_max",
                                "thermal_state_max"});
    for (std::string_view key : recognitionLoadCounts) table.emplace_back(key, Reading::integer);
    add(Reading::integer, {"power_source_transitions", "low_power_mode_transitions", "swap_used_mb_max",
                           "metrics_sample_count", "footprint_mb_max"});
    add(Reading::integer, {"mic_caption_age_p50_ms", "mic_caption_age_p95_ms", "mic_caption_age_max_ms",
                           "mic_oldest_queued_ms_max", "mic_drain_ms", "system_caption_age_p50_ms",
                           "system_caption_age_p95_ms", "system_caption_age_max_ms", "system_oldest_queued_ms_max",
                           "system_drain_ms", "caption_stale_episodes", "stop_to_last_caption_ms",
                           "overlay_frozen_after_stop_ms", "live_out_of_order_line_count", "live_overlap_line_count"});
    // Percentages are integers kept only up to 100: "87" passes, while "101" and "87.5" are left
    // out.
    add(Reading::percent, {"battery_pct_start", "battery_pct_at_stop_request", "battery_pct_min"});
    add(Reading::number, {"battery_sec", "battery_below_10pct_sec", "power_unknown_sec",
                          "memory_pressure_warning_or_worse_sec", "thermal_fair_or_worse_sec", "metrics_largest_gap_sec",
                          "memory_pressure_warning_first_offset_sec", "memory_pressure_critical_first_offset_sec",
                          "thermal_fair_first_offset_sec", "thermal_serious_first_offset_sec",
                          "thermal_critical_first_offset_sec", "battery_below_10pct_first_offset_sec"});
    add(Reading::number, {"load_1m_max", "pageins_per_min_max", "disk_read_mb_per_min_max", "system_pageins_per_min_max",
                          "system_pageouts_per_min_max", "disk_free_gb_min", "host_cpu_busy_pct_max",
                          "tavro_cpu_share_pct_max"});
    add(Reading::number, {"caption_stale_visible_sec", "caption_lag_onset_offset_sec", "live_out_of_order_max_sec",
                          "live_overlap_max_sec"});
    // Queue sizes are rounded to whole seconds, halves away from zero: "2.5" is sent as 3.0.
    add(Reading::roundedNumber, {"mic_queued_audio_sec_max", "mic_backlog_at_stop_audio_sec",
                                 "system_queued_audio_sec_max", "system_backlog_at_stop_audio_sec"});
    return table;
  }();
  return keys;
}

std::optional<std::string_view> field(const AppFields& fields, std::string_view key) {
  const auto it = fields.find(key);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->second);
}

bool fieldIs(const AppFields& fields, std::string_view key, std::string_view word) { return field(fields, key) == word; }

TelemetryValue labelOf(std::string_view text) { return TelemetryValue::label(std::string(text)); }

// Copies the field's text as a label when the enumeration has it as a value.
template <TelemetryLabel Label>
void putAllowed(TelemetryProperties& properties, std::string_view key, std::optional<std::string_view> text) {
  if (text && parseRawValue<Label>(*text)) properties.emplace(key, labelOf(*text));
}

void putInteger(TelemetryProperties& properties, std::string_view key, std::optional<std::string_view> text) {
  if (auto value = nonNegativeInt(text)) properties.emplace(key, TelemetryValue::integer(*value));
}

void putNumber(TelemetryProperties& properties, std::string_view key, std::optional<std::string_view> text) {
  if (auto value = nonNegativeDouble(text)) properties.emplace(key, TelemetryValue::number(*value));
}

// A failed newlocale leaves this null for the whole process, and nonNegativeDouble then reads
// nothing.
locale_t cLocale() {
  // Built once and kept for the process: strtod_l needs a locale that outlives every call.
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

TelemetryProperties completedProperties(const AppFields& fields) {
  TelemetryProperties properties;
  // destination is always present: an absent or unknown session_destination becomes mode other.
  properties.emplace("destination", labelOf(rawValue(sessionDestination(field(fields, "session_destination")))));
  putNumber(properties, "duration_sec", field(fields, "elapsed_sec"));
  putNumber(properties, "audio_sec", field(fields, "total_audio_sec"));
  // The final output count is preferred, and the committed transcript count is used only when
  // final_output_chars is absent or unreadable. The chosen count also decides the "empty" result.
  std::optional<std::int64_t> characterCount = nonNegativeInt(field(fields, "final_output_chars"));
  if (!characterCount) characterCount = nonNegativeInt(field(fields, "total_transcript_committed_chars"));
  if (characterCount) properties.emplace("char_count", TelemetryValue::integer(*characterCount));
  putInteger(properties, "note_count", field(fields, "manual_note_count"));
  putInteger(properties, "typo_count", field(fields, "manual_typo_count"));
  properties.emplace("result", labelOf(sessionResult(fields, characterCount)));
  if (auto end = sessionEndFromStopSource(field(fields, "stop_source"))) {
    properties.emplace("ended_by", labelOf(rawValue(*end)));
  }
  // call_output is read only for call capture sessions; for dictation the field is ignored even
  // when present.
  if (fieldIs(fields, "session_destination", "callCapture")) {
    putAllowed<CallOutput>(properties, "call_output", field(fields, "call_output_class"));
  }
  putAllowed<AudioTransport>(properties, "input_transport", field(fields, "input_transport"));
  putAllowed<AudioTransport>(properties, "output_transport", field(fields, "output_transport"));
  putAllowed<MicrophoneStart>(properties, "mic_start", field(fields, "mic_start_path"));
  putInteger(properties, "first_audio_delay_ms", field(fields, "first_audio_delay_ms"));
  putAllowed<ThermalState>(properties, "thermal_state", field(fields, "stop_thermal_state"));
  putAllowed<MemoryPressure>(properties, "memory_pressure", field(fields, "stop_memory_pressure"));

  // Each table key is read through appValue, so a renamed key takes its text from the app's older
  // field name.
  for (const auto& [key, reading] : passThroughKeys()) {
    const std::optional<std::string_view> text = appValue(key, fields);
    if (!text) continue;
    switch (reading) {
      case Reading::allowedLabel:
        if (allowsLabel(sessionLabelTable(), key, *text)) properties.emplace(key, labelOf(*text));
        break;
      case Reading::integer: putInteger(properties, key, text); break;
      case Reading::percent:
        if (auto value = nonNegativeInt(text); value && *value <= 100) {
          properties.emplace(key, TelemetryValue::integer(*value));
        }
        break;
      case Reading::number: putNumber(properties, key, text); break;
      case Reading::roundedNumber:
        if (auto value = nonNegativeDouble(text)) properties.emplace(key, TelemetryValue::number(std::round(*value)));
        break;
    }
  }
  return properties;
}

}  // namespace

const std::map<std::string_view, std::string_view>& appKeyRenames() {
  static const std::map<std::string_view, std::string_view> renames = {
      {"stop_power_source", "power_source_at_stop_request"},
      {"stop_battery_pct", "battery_pct_at_stop_request"},
      {"stop_low_power_mode", "low_power_mode_at_stop_request"},
  };
  return renames;
}

// Accepts an optional sign and at least one ASCII digit, nothing else. "+42" gives 42 and "-0"
// gives 0, while "-5", "", "4 2" and "0x1F" give nothing. A value above INT64_MAX gives nothing
// instead of wrapping.
std::optional<std::int64_t> nonNegativeInt(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Accumulating the magnitude as a positive number refuses INT64_MIN's magnitude, which is
    // negative anyway and so never a result.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

// Reads a finite, non-negative number in the C locale, so a locale with a decimal comma cannot
// change the parse. "3.5" and "1e3" pass, while "3.5 ", "nan", "inf" and "-1" give nothing.
std::optional<double> nonNegativeDouble(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  switch (text->front()) {
    // strtod would skip leading white space silently, so it is refused here to keep the reading
    // strict: " 3.5" gives nothing.
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': return std::nullopt;
    default: break;
  }
  const locale_t locale = cLocale();
  if (locale == static_cast<locale_t>(0)) return std::nullopt;
  // strtod needs a terminated string; an embedded NUL then ends the reading early and fails the
  // consumed-to-the-end check.
  const std::string terminated(*text);
  char* end = nullptr;
  errno = 0;
  const double value = ::strtod_l(terminated.c_str(), &end, locale);
  if (end != terminated.c_str() + terminated.size()) return std::nullopt;
  // An overflow to infinity is refused; an underflow that leaves a tiny or zero value is kept.
  if (errno == ERANGE && std::isinf(value)) return std::nullopt;
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

StartMode sessionDestination(std::optional<std::string_view> destination) {
  if (destination == "focusedApp") return StartMode::dictation;
  if (destination == "callCapture") return StartMode::callTranscription;
  return StartMode::other;
}

// An absent source or the word "unknown" gives no ended_by property at all, while any other
// unlisted word gives other.
std::optional<SessionEnd> sessionEndFromStopSource(std::optional<std::string_view> stopSource) {
  if (!stopSource || *stopSource == "unknown") return std::nullopt;
  static constexpr std::string_view kUserSources[] = {"hotkey",          "overlay",       "menu",
                                                      "overlay_close",   "option_double_tap", "option_hold",
                                                      "option_gesture",  "stop_action",   "walkthrough",
                                                      "walkthrough_exit"};
  const std::string_view source = *stopSource;
  if (source == "silent_microphone") return SessionEnd::silentMicrophone;
  if (source == "microphone_input_lost" || source == "microphone_conversion_failed") return SessionEnd::microphoneLost;
  if (source == "idle_timeout") return SessionEnd::idleTimeout;
  for (std::string_view user : kUserSources) {
    if (source == user) return SessionEnd::user;
  }
  return SessionEnd::other;
}

// Checks run in order, so a failed delivery wins over a deferred one, and a count of 0 gives
// "empty" even when delivery_success is "true". With no delivery fields and a missing count the
// result is "unknown".
std::string_view sessionResult(const AppFields& fields, std::optional<std::int64_t> characterCount) {
  if (fieldIs(fields, "delivery_success", "false")) return "failed";
  if (fieldIs(fields, "delivery_deferred", "true")) return "deferred";
  if (characterCount == 0) return "empty";
  if (fieldIs(fields, "delivery_success", "true")) return "completed";
  return "unknown";
}

// For "battery_pct_at_stop_request" this reads the field "stop_battery_pct", and a field named
// like the telemetry key is then not consulted. Keys with no rename are read under their own name.
std::optional<std::string_view> appValue(std::string_view telemetryKey, const AppFields& fields) {
  for (const auto& [fieldKey, renamedKey] : appKeyRenames()) {
    if (renamedKey == telemetryKey) return field(fields, fieldKey);
  }
  return field(fields, telemetryKey);
}

TelemetryEvent sessionCompleted(const AppFields& fields, memory::TimePoint at) {
  return {std::string(EventName::sessionCompleted), at, completedProperties(fields)};
}

// A null stopFields gives only phase recording and destination. With stop fields, every completed
// property except result is kept, and phase is stopping.
TelemetryEvent sessionInterrupted(std::optional<std::string_view> destination, const AppFields* stopFields,
                                  memory::TimePoint at) {
  TelemetryProperties properties;
  if (stopFields != nullptr) {
    properties = completedProperties(*stopFields);
    properties.erase("result");
    properties.emplace("phase", labelOf(rawValue(InterruptedPhase::stopping)));
  } else {
    properties.emplace("phase", labelOf(rawValue(InterruptedPhase::recording)));
  }
  // destination comes from the separate argument and replaces the one completedProperties set from
  // the stop fields.
  properties.insert_or_assign("destination", labelOf(rawValue(sessionDestination(destination))));
  return {std::string(EventName::sessionInterrupted), at, std::move(properties)};
}

}  // namespace tavro::telemetry::TelemetryProjection
