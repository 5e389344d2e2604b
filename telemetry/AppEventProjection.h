#pragma once

#include <optional>
#include <string_view>

#include "memory/MemoryModel.h"
#include "telemetry/SessionEvents.h"
#include "telemetry/TelemetryEvent.h"
#include "telemetry/TelemetryUploadCounters.h"
#include "telemetry/TelemetryVocabulary.h"

// The desktop app's happenings ("app events": a name, text fields and a time) as telemetry
// events of the closed vocabulary. Pure: no state besides constant tables, no input or output,
// never fails, thread-safe. Fields are read as SessionEvents.h describes (exact words, strict
// numbers); an absent, unreadable or not allowed field is left out. The schema check is applied
// later, by TelemetrySpool::append.
namespace tavro::telemetry::TelemetryProjection {

// At most one event, timed exactly `at`, for an app event (names compared exactly):
//   "session_stop"                          -> "session_completed" (sessionCompleted), always;
//   "mode_start_failed"                     -> "start_refused", unless "reason" is absent or
//                                              "mode_already_active";
//   "remember_audio_problem"                -> "audio_input_problem", when "reason" and "source"
//                                              are both allowed;
//   "caption_lag_onset"                     -> "caption_lag_onset", when "source" is allowed and
//                                              "caption_age_ms" readable;
//   "metrics_sample_gap"                    -> "metrics_sample_gap", when "session_active" is
//                                              "true"/"false" and "gap_sec" readable;
//   "asr_model_loaded"                      -> "model_loaded", when "encoder_engine" is "e5" or
//                                              "default";
//   "transcriber_warmup_ready" / "_degraded" / "_failed" -> "model_prepared", always;
//   "conversation_finalized"                -> "call_saved", always;
//   "conversation_store_write_failed"       -> "call_saved", for the three known categories;
//   "conversation_recovered_interrupted"    -> "memory_startup", for a count of at least 1;
//   "conversation_memory_startup_failed"    -> "memory_startup", always;
//   any other name                          -> nothing.
std::optional<TelemetryEvent> project(std::string_view event, const AppFields& fields, memory::TimePoint at);

// "app_launched" with "previous_exit" and the two upload counts exactly as given (negative
// counts too; the schema check drops them).
TelemetryEvent appLaunched(PreviousExit previousExit, const TelemetryUploadCounters::Counts& uploads,
                           memory::TimePoint at);

// The builders behind project, for the names of their rows above.
std::optional<TelemetryEvent> startRefused(const AppFields& fields, memory::TimePoint at);
std::optional<TelemetryEvent> captionLagOnset(const AppFields& fields, memory::TimePoint at);
std::optional<TelemetryEvent> metricsSampleGap(const AppFields& fields, memory::TimePoint at);
std::optional<TelemetryEvent> modelLoaded(const AppFields& fields, memory::TimePoint at);
std::optional<TelemetryEvent> callSaved(std::string_view event, const AppFields& fields, memory::TimePoint at);
std::optional<TelemetryEvent> memoryStartup(std::string_view event, const AppFields& fields, memory::TimePoint at);
TelemetryEvent modelPrepared(std::string_view event, const AppFields& fields, memory::TimePoint at);

}  // namespace tavro::telemetry::TelemetryProjection
