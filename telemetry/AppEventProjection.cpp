/*
 * Maps an app event's name and text fields to at most one telemetry event of the closed
 * vocabulary. project dispatches on the exact name to one builder per event. Each builder reads
 * fields through the local field lookup, turns known words into vocabulary enumerations, and reads
 * numbers through nonNegativeInt and nonNegativeDouble. A builder returns nothing when a field it
 * needs is absent or not allowed. Optional properties are added one by one and left out when
 * unreadable. No state is kept between calls, and session stops are built by sessionCompleted.
 */
#include "telemetry/AppEventProjection.h"

#include <cmath>
#include <string>
#include <utility>

#include "telemetry/TelemetrySchema.h"

namespace tavro::telemetry::TelemetryProjection {

namespace {

// Returns a view into the map's own string, so the result is valid only while `fields` is alive
// and unchanged. An absent key gives nothing, which compares unequal to any word.
std::optional<std::string_view> field(const AppFields& fields, std::string_view key) {
  const auto it = fields.find(key);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->second);
}

TelemetryValue labelOf(std::string_view text) { return TelemetryValue::label(std::string(text)); }

// An absent source compares unequal to both words, so a missing field never counts as an audio
// source.
bool isAudioSource(std::optional<std::string_view> text) { return text == "microphone" || text == "system_audio"; }

TelemetryEvent makeEvent(std::string_view name, memory::TimePoint at, TelemetryProperties properties) {
  return {std::string(name), at, std::move(properties)};
}

// Adds the property under the same key as the field only when the text reads as a non-negative
// integer. Texts like "-7" or "3.5", or an absent field, leave the property out.
void putInteger(TelemetryProperties& properties, std::string_view key, const AppFields& fields) {
  if (auto value = nonNegativeInt(field(fields, key))) properties.emplace(key, TelemetryValue::integer(*value));
}

void putNumber(TelemetryProperties& properties, std::string_view key, const AppFields& fields) {
  if (auto value = nonNegativeDouble(field(fields, key))) properties.emplace(key, TelemetryValue::number(*value));
}

// Both fields are copied as their own text, so the labels sent equal the words the app wrote. For
// example, {"reason": r, "source": "microphone"} gives those same two labels whenever r is a value
// of AudioInputProblem.
std::optional<TelemetryEvent> audioInputProblem(const AppFields& fields, memory::TimePoint at) {
  const auto reason = field(fields, "reason");
  const auto source = field(fields, "source");
  if (!reason || !parseRawValue<AudioInputProblem>(*reason) || !isAudioSource(source)) return std::nullopt;
  return makeEvent(EventName::audioInputProblem, at, {{"source", labelOf(*source)}, {"reason", labelOf(*reason)}});
}

// A "ready" status wins over any failure code. Otherwise the code picks the reason, and a code
// that is absent or not listed still counts as degraded with reason other: {"status": "failed",
// "failure_code": "disk_full"} gives degraded/other. Only a failed transcript write counts as
// failed.
std::pair<CallSaveOutcome, CallSaveReason> finalizedOutcome(const AppFields& fields) {
  if (field(fields, "status") == "ready") return {CallSaveOutcome::saved, CallSaveReason::none};
  const auto code = field(fields, "failure_code");
  if (code == "finalization_write_failed") return {CallSaveOutcome::failed, CallSaveReason::transcriptWrite};
  if (code == "meeting_metadata_write_failed") return {CallSaveOutcome::degraded, CallSaveReason::metadataWrite};
  if (code == "audio_capture_incomplete") return {CallSaveOutcome::degraded, CallSaveReason::audioCaptureIncomplete};
  if (code == "audio_capture_uncertain") return {CallSaveOutcome::degraded, CallSaveReason::audioCaptureUncertain};
  if (code == "asr_incomplete") return {CallSaveOutcome::degraded, CallSaveReason::asrIncomplete};
  return {CallSaveOutcome::degraded, CallSaveReason::other};
}

// Unlike finalizedOutcome there is no fallback: a category outside the three listed gives nothing,
// and callSaved then drops the event.
std::optional<std::pair<CallSaveOutcome, CallSaveReason>> writeFailureOutcome(const AppFields& fields) {
  const auto category = field(fields, "error_category");
  if (category == "writer_missing") return std::pair{CallSaveOutcome::failed, CallSaveReason::writerMissing};
  if (category == "stop_write_failed") return std::pair{CallSaveOutcome::failed, CallSaveReason::stopWrite};
  if (category == "finish_failed") return std::pair{CallSaveOutcome::unconfirmed, CallSaveReason::finishWrite};
  return std::nullopt;
}

}  // namespace

// Names are compared exactly, so "Session_Stop" or a name with a trailing space falls through to
// nothing. The three multi-name rows pass the name on because their builders choose the result
// from it.
std::optional<TelemetryEvent> project(std::string_view event, const AppFields& fields, memory::TimePoint at) {
  if (event == "session_stop") return sessionCompleted(fields, at);
  if (event == "mode_start_failed") return startRefused(fields, at);
  if (event == "remember_audio_problem") return audioInputProblem(fields, at);
  if (event == "caption_lag_onset") return captionLagOnset(fields, at);
  if (event == "metrics_sample_gap") return metricsSampleGap(fields, at);
  if (event == "asr_model_loaded") return modelLoaded(fields, at);
  if (event == "transcriber_warmup_ready" || event == "transcriber_warmup_degraded" ||
      event == "transcriber_warmup_failed") {
    return modelPrepared(event, fields, at);
  }
  if (event == "conversation_finalized" || event == "conversation_store_write_failed") {
    return callSaved(event, fields, at);
  }
  if (event == "conversation_recovered_interrupted" || event == "conversation_memory_startup_failed") {
    return memoryStartup(event, fields, at);
  }
  return std::nullopt;
}

TelemetryEvent appLaunched(PreviousExit previousExit, const TelemetryUploadCounters::Counts& uploads,
                           memory::TimePoint at) {
  return makeEvent(EventName::appLaunched, at,
                   {{"previous_exit", labelOf(rawValue(previousExit))},
                    {"uploads_dropped", TelemetryValue::integer(uploads.dropped)},
                    {"uploads_failed", TelemetryValue::integer(uploads.failed)}});
}

// A missing reason and "mode_already_active" produce no event. Every other reason text produces
// one, with startError for words not listed below.
std::optional<TelemetryEvent> startRefused(const AppFields& fields, memory::TimePoint at) {
  const auto reason = field(fields, "reason");
  if (!reason || *reason == "mode_already_active") return std::nullopt;
  StartRefusal refusal = StartRefusal::startError;
  // Only this reason looks at "readiness": "preparing" gives modelLoading, and an absent or
  // unknown readiness gives captureNotReady. For any other reason the readiness field is ignored.
  if (*reason == "capture_not_ready") {
    const auto readiness = field(fields, "readiness");
    refusal = readiness == "preparing"        ? StartRefusal::modelLoading
              : readiness == "needs_internet" ? StartRefusal::needsInternet
              : readiness == "failed"         ? StartRefusal::modelFailed
                                              : StartRefusal::captureNotReady;
  } else if (*reason == "microphone_permission_denied") {
    refusal = StartRefusal::microphonePermission;
  } else if (*reason == "microphone_unavailable") {
    refusal = StartRefusal::microphoneUnavailable;
  } else if (*reason == "microphone_preflight_timed_out") {
    refusal = StartRefusal::microphoneCheckTimedOut;
  } else if (*reason == "system_audio_capture_unavailable") {
    refusal = StartRefusal::systemAudioUnavailable;
  }
  // An absent or unknown requested mode still yields the event, with mode other.
  const auto requested = field(fields, "requested_mode");
  const StartMode mode = requested == "voice_dictation"      ? StartMode::dictation
                         : requested == "call_transcription" ? StartMode::callTranscription
                                                             : StartMode::other;
  return makeEvent(EventName::startRefused, at, {{"mode", labelOf(rawValue(mode))}, {"reason", labelOf(rawValue(refusal))}});
}

// Only source and caption_age_ms are required. Every later property is optional and is left out on
// its own when unreadable.
std::optional<TelemetryEvent> captionLagOnset(const AppFields& fields, memory::TimePoint at) {
  const auto source = field(fields, "source");
  const auto captionAge = nonNegativeInt(field(fields, "caption_age_ms"));
  if (!isAudioSource(source) || !captionAge) return std::nullopt;
  TelemetryProperties properties{{"source", labelOf(*source)}, {"caption_age_ms", TelemetryValue::integer(*captionAge)}};
  putNumber(properties, "offset_sec", fields);
  // Each key of the onset label table is read from the field of the same name. It is kept only
  // when the table allows that text for the key.
  for (const auto& [key, allowed] : onsetLabelTable()) {
    if (auto text = field(fields, key); text && allowsLabel(onsetLabelTable(), key, *text)) {
      properties.emplace(key, labelOf(*text));
    }
  }
  // A battery percentage above 100, such as "120", is left out rather than clamped.
  if (auto battery = nonNegativeInt(field(fields, "onset_battery_pct")); battery && *battery <= 100) {
    properties.emplace("onset_battery_pct", TelemetryValue::integer(*battery));
  }
  putInteger(properties, "mic_oldest_queued_ms", fields);
  putInteger(properties, "system_oldest_queued_ms", fields);
  // Queued audio is rounded to whole seconds, halves away from zero: "12.5" is sent as 13.0 and
  // "0.4" as 0.0, still as a number.
  for (std::string_view key : {"mic_queued_audio_sec", "system_queued_audio_sec"}) {
    if (auto seconds = nonNegativeDouble(field(fields, key))) {
      properties.emplace(key, TelemetryValue::number(std::round(*seconds)));
    }
  }
  return makeEvent(EventName::captionLagOnset, at, std::move(properties));
}

std::optional<TelemetryEvent> metricsSampleGap(const AppFields& fields, memory::TimePoint at) {
  const auto active = field(fields, "session_active");
  const auto gap = nonNegativeDouble(field(fields, "gap_sec"));
  // session_active must be exactly "true" or "false", so "True" or "1" drops the event. The text
  // itself is then sent as the label.
  if ((active != "true" && active != "false") || !gap) return std::nullopt;
  TelemetryProperties properties{{"session_active", labelOf(*active)}, {"gap_sec", TelemetryValue::number(*gap)}};
  putNumber(properties, "expected_interval_sec", fields);
  putInteger(properties, "recorder_queue_delay_ms", fields);
  putInteger(properties, "recorder_pending_records", fields);
  putInteger(properties, "heartbeat_late_max_ms", fields);
  return makeEvent(EventName::metricsSampleGap, at, std::move(properties));
}

std::optional<TelemetryEvent> modelLoaded(const AppFields& fields, memory::TimePoint at) {
  const auto engine = field(fields, "encoder_engine");
  // Any other engine, or none, gives no event. "e5" is reported as the fast engine and "default"
  // as standard.
  if (engine != "e5" && engine != "default") return std::nullopt;
  const ModelEngine kind = engine == "e5" ? ModelEngine::fast : ModelEngine::standard;
  return makeEvent(EventName::modelLoaded, at, {{"engine", labelOf(rawValue(kind))}});
}

// Also reached for "transcriber_warmup_failed", whose result is failed unless its reason is
// "needs_internet". It returns an event in every case, so project yields one for each of the three
// warmup names.
TelemetryEvent modelPrepared(std::string_view event, const AppFields& fields, memory::TimePoint at) {
  ModelPreparation result = ModelPreparation::failed;
  if (event == "transcriber_warmup_ready") {
    result = ModelPreparation::ready;
  } else if (event == "transcriber_warmup_degraded") {
    result = ModelPreparation::degraded;
  } else if (field(fields, "reason") == "needs_internet") {
    result = ModelPreparation::needsInternet;
  }
  TelemetryProperties properties{{"result", labelOf(rawValue(result))}};
  // took_ms is sent as seconds: "1530" becomes 1.53. An unreadable value leaves duration_sec out.
  if (auto took = nonNegativeInt(field(fields, "took_ms"))) {
    properties.emplace("duration_sec", TelemetryValue::number(static_cast<double>(*took) / 1000.0));
  }
  return makeEvent(EventName::modelPrepared, at, std::move(properties));
}

// Called directly with any other name, the outcome stays empty and no event results.
std::optional<TelemetryEvent> callSaved(std::string_view event, const AppFields& fields, memory::TimePoint at) {
  std::optional<std::pair<CallSaveOutcome, CallSaveReason>> outcome;
  if (event == "conversation_finalized") {
    outcome = finalizedOutcome(fields);
  } else if (event == "conversation_store_write_failed") {
    outcome = writeFailureOutcome(fields);
  }
  if (!outcome) return std::nullopt;
  return makeEvent(EventName::callSaved, at,
                   {{"outcome", labelOf(rawValue(outcome->first))}, {"reason", labelOf(rawValue(outcome->second))}});
}

// A recovery count of 0 or an unreadable count gives no event.
std::optional<TelemetryEvent> memoryStartup(std::string_view event, const AppFields& fields, memory::TimePoint at) {
  if (event == "conversation_recovered_interrupted") {
    const auto count = nonNegativeInt(field(fields, "conversation_count"));
    if (!count || *count < 1) return std::nullopt;
    return makeEvent(EventName::memoryStartup, at,
                     {{"result", labelOf(rawValue(MemoryStartup::recovered))},
                      {"n_recovered", TelemetryValue::integer(*count)}});
  }
  // A failure event always yields an event: an absent category, or one that is not a value of
  // MemoryStartupError, is sent as unknown.
  if (event == "conversation_memory_startup_failed") {
    const auto category = field(fields, "error_category");
    MemoryStartupError kind = MemoryStartupError::unknown;
    if (category) kind = parseRawValue<MemoryStartupError>(*category).value_or(MemoryStartupError::unknown);
    return makeEvent(EventName::memoryStartup, at,
                     {{"result", labelOf(rawValue(MemoryStartup::failed))}, {"error_kind", labelOf(rawValue(kind))}});
  }
  return std::nullopt;
}

}  // namespace tavro::telemetry::TelemetryProjection
