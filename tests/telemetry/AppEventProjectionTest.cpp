/*
 * Checks the projection from desktop-app events, given as a name plus string fields, to telemetry
 * events. A table pairs each app event with the event project should return, or with none, and the
 * loop also requires every projected event to pass validated unchanged. Separate tests show that
 * appLaunched keeps counts as given so that the schema check can drop them. They also show that
 * projected events appended to a TelemetrySpool come back from drain already checked.
 */
#include "telemetry/AppEventProjection.h"

#include <gtest/gtest.h>

#include <string>

#include "telemetry/TelemetrySchema.h"
#include "telemetry/TelemetrySpool.h"
#include "tests/support/TempHome.h"

namespace tavro::telemetry::TelemetryProjection {
namespace {

// One fixed time is passed to every builder and stamped on every expected event, so each equality
// check also covers occurredAt.
constexpr double kAt = 1'773'044'102'000.0;

// Short helpers for the three value kinds keep the expected property maps readable.
TelemetryValue label(const char* text) { return TelemetryValue::label(text); }
TelemetryValue integer(std::int64_t value) { return TelemetryValue::integer(value); }
TelemetryValue number(double value) { return TelemetryValue::number(value); }

// One row: a label for failure output, the app event name, its raw string fields, and the expected
// event, where nullopt means the projection must produce nothing.
struct Case {
  const char* name;
  const char* event;
  AppFields fields;
  std::optional<TelemetryEvent> expected;
};

// Expected events use kAt because the projection stamps the time it is given, as the equality
// checks require.
TelemetryEvent event(const char* name, TelemetryProperties properties) { return {name, kAt, std::move(properties)}; }

// The table is a function-local static, built once on first use and then shared by every pass of
// the loop.
const std::vector<Case>& cases() {
  // Rows show the rules: event names and label values match case-sensitively, so Session_stop,
  // Route_changed, E5 and TRUE all fail. A missing or unreadable required field drops the whole
  // event, while other fields that are unreadable or unlisted are dropped on their own. In the
  // caption-lag row, the battery of 120, the oldest-queued time of -1 and the TRUE flag vanish,
  // while queued seconds round to whole numbers, 0.5 to 1 and 0.4 to 0.
  static const std::vector<Case> all = {
      {"session stop, no fields", "session_stop", {},
       event("session_completed", {{"destination", label("other")}, {"result", label("unknown")}})},
      {"capitalised name", "Session_stop", {}, std::nullopt},
      {"session start is no event", "session_start", {}, std::nullopt},
      {"empty name", "", {}, std::nullopt},

      {"audio problem", "remember_audio_problem", {{"reason", "route_changed"}, {"source", "system_audio"}},
       event("audio_input_problem", {{"source", label("system_audio")}, {"reason", label("route_changed")}})},
      {"audio problem, unknown source", "remember_audio_problem", {{"reason", "route_changed"}, {"source", "speaker"}},
       std::nullopt},
      {"audio problem, reason in capitals", "remember_audio_problem",
       {{"reason", "Route_changed"}, {"source", "microphone"}}, std::nullopt},
      {"audio problem, no source", "remember_audio_problem", {{"reason", "route_changed"}}, std::nullopt},

      {"start refused, not ready", "mode_start_failed", {{"reason", "capture_not_ready"}},
       event("start_refused", {{"mode", label("other")}, {"reason", label("capture_not_ready")}})},
      {"start refused, preparing", "mode_start_failed",
       {{"reason", "capture_not_ready"}, {"readiness", "preparing"}, {"requested_mode", "voice_dictation"}},
       event("start_refused", {{"mode", label("dictation")}, {"reason", label("model_loading")}})},
      {"start refused, needs internet", "mode_start_failed",
       {{"reason", "capture_not_ready"}, {"readiness", "needs_internet"}, {"requested_mode", "call_transcription"}},
       event("start_refused", {{"mode", label("call_transcription")}, {"reason", label("needs_internet")}})},
      {"start refused, model failed", "mode_start_failed", {{"reason", "capture_not_ready"}, {"readiness", "failed"}},
       event("start_refused", {{"mode", label("other")}, {"reason", label("model_failed")}})},
      {"start refused, permission", "mode_start_failed", {{"reason", "microphone_permission_denied"}},
       event("start_refused", {{"mode", label("other")}, {"reason", label("mic_permission")}})},
      {"start refused, microphone", "mode_start_failed", {{"reason", "microphone_unavailable"}},
       event("start_refused", {{"mode", label("other")}, {"reason", label("mic_unavailable")}})},
      {"start refused, preflight", "mode_start_failed", {{"reason", "microphone_preflight_timed_out"}},
       event("start_refused", {{"mode", label("other")}, {"reason", label("mic_check_timeout")}})},
      {"start refused, system audio", "mode_start_failed", {{"reason", "system_audio_capture_unavailable"}},
       event("start_refused", {{"mode", label("other")}, {"reason", label("system_audio_unavailable")}})},
      {"start refused, other reason", "mode_start_failed", {{"reason", "other_failure"}},
       event("start_refused", {{"mode", label("other")}, {"reason", label("start_error")}})},
      {"start refused, already active", "mode_start_failed", {{"reason", "mode_already_active"}}, std::nullopt},
      {"start refused, no reason", "mode_start_failed", {{"requested_mode", "voice_dictation"}}, std::nullopt},

      {"caption lag", "caption_lag_onset",
       {{"source", "microphone"}, {"caption_age_ms", "1500"}, {"offset_sec", "12.5"},
        {"onset_power_source", "battery"}, {"onset_low_power_mode", "TRUE"}, {"onset_memory_pressure", "warning"},
        {"onset_thermal_state", "fair"}, {"onset_battery_pct", "120"}, {"mic_oldest_queued_ms", "80"},
        {"system_oldest_queued_ms", "-1"}, {"mic_queued_audio_sec", "0.5"}, {"system_queued_audio_sec", "0.4"}},
       event("caption_lag_onset",
             {{"source", label("microphone")}, {"caption_age_ms", integer(1500)}, {"offset_sec", number(12.5)},
              {"onset_power_source", label("battery")}, {"onset_memory_pressure", label("warning")},
              {"onset_thermal_state", label("fair")}, {"mic_oldest_queued_ms", integer(80)},
              {"mic_queued_audio_sec", number(1)}, {"system_queued_audio_sec", number(0)}})},
      {"caption lag, decimal age", "caption_lag_onset", {{"source", "microphone"}, {"caption_age_ms", "1500.0"}},
       std::nullopt},
      {"caption lag, bad source", "caption_lag_onset", {{"source", "speaker"}, {"caption_age_ms", "1"}}, std::nullopt},

      {"sample gap", "metrics_sample_gap",
       {{"session_active", "false"}, {"gap_sec", "4.5"}, {"expected_interval_sec", "1"},
        {"recorder_queue_delay_ms", "30"}, {"recorder_pending_records", "x"}, {"heartbeat_late_max_ms", "9"}},
       event("metrics_sample_gap", {{"session_active", label("false")}, {"gap_sec", number(4.5)},
                                    {"expected_interval_sec", number(1)}, {"recorder_queue_delay_ms", integer(30)},
                                    {"heartbeat_late_max_ms", integer(9)}})},
      {"sample gap, TRUE", "metrics_sample_gap", {{"session_active", "TRUE"}, {"gap_sec", "1"}}, std::nullopt},
      {"sample gap, negative gap", "metrics_sample_gap", {{"session_active", "true"}, {"gap_sec", "-1"}},
       std::nullopt},

      {"model loaded, e5", "asr_model_loaded", {{"encoder_engine", "e5"}}, event("model_loaded", {{"engine", label("fast")}})},
      {"model loaded, default", "asr_model_loaded", {{"encoder_engine", "default"}},
       event("model_loaded", {{"engine", label("standard")}})},
      {"model loaded, other engine", "asr_model_loaded", {{"encoder_engine", "E5"}}, std::nullopt},

      {"warm-up ready", "transcriber_warmup_ready", {{"took_ms", "1234"}},
       event("model_prepared", {{"result", label("ready")}, {"duration_sec", number(1.234)}})},
      {"warm-up degraded", "transcriber_warmup_degraded", {}, event("model_prepared", {{"result", label("degraded")}})},
      {"warm-up failed", "transcriber_warmup_failed", {{"took_ms", "-5"}},
       event("model_prepared", {{"result", label("failed")}})},
      {"warm-up needs internet", "transcriber_warmup_failed", {{"reason", "needs_internet"}},
       event("model_prepared", {{"result", label("needs_internet")}})},

      {"finalized ready", "conversation_finalized", {{"status", "ready"}, {"failure_code", "finalization_write_failed"}},
       event("call_saved", {{"outcome", label("saved")}, {"reason", label("none")}})},
      {"finalized, write failed", "conversation_finalized", {{"status", "degraded"}, {"failure_code", "finalization_write_failed"}},
       event("call_saved", {{"outcome", label("failed")}, {"reason", label("transcript_write")}})},
      {"finalized, metadata", "conversation_finalized", {{"failure_code", "meeting_metadata_write_failed"}},
       event("call_saved", {{"outcome", label("degraded")}, {"reason", label("metadata_write")}})},
      {"finalized, capture incomplete", "conversation_finalized", {{"failure_code", "audio_capture_incomplete"}},
       event("call_saved", {{"outcome", label("degraded")}, {"reason", label("audio_capture_incomplete")}})},
      {"finalized, capture uncertain", "conversation_finalized", {{"failure_code", "audio_capture_uncertain"}},
       event("call_saved", {{"outcome", label("degraded")}, {"reason", label("audio_capture_uncertain")}})},
      {"finalized, asr", "conversation_finalized", {{"failure_code", "asr_incomplete"}},
       event("call_saved", {{"outcome", label("degraded")}, {"reason", label("asr_incomplete")}})},
      {"finalized, no code", "conversation_finalized", {{"status", "degraded"}},
       event("call_saved", {{"outcome", label("degraded")}, {"reason", label("other")}})},
      {"write failed, writer", "conversation_store_write_failed", {{"error_category", "writer_missing"}},
       event("call_saved", {{"outcome", label("failed")}, {"reason", label("writer_missing")}})},
      {"write failed, stop", "conversation_store_write_failed", {{"error_category", "stop_write_failed"}},
       event("call_saved", {{"outcome", label("failed")}, {"reason", label("stop_write")}})},
      {"write failed, finish", "conversation_store_write_failed", {{"error_category", "finish_failed"}},
       event("call_saved", {{"outcome", label("unconfirmed")}, {"reason", label("finish_write")}})},
      {"write failed, other", "conversation_store_write_failed", {{"error_category", "unknown_error"}}, std::nullopt},
      {"write failed, none", "conversation_store_write_failed", {}, std::nullopt},

      {"recovered three", "conversation_recovered_interrupted", {{"conversation_count", "3"}},
       event("memory_startup", {{"result", label("recovered")}, {"n_recovered", integer(3)}})},
      {"recovered none", "conversation_recovered_interrupted", {{"conversation_count", "0"}}, std::nullopt},
      {"recovered, unreadable", "conversation_recovered_interrupted", {{"conversation_count", "three"}}, std::nullopt},
      {"startup failed, busy", "conversation_memory_startup_failed", {{"error_category", "database_busy"}},
       event("memory_startup", {{"result", label("failed")}, {"error_kind", label("database_busy")}})},
      {"startup failed, store error", "conversation_memory_startup_failed",
       {{"error_category", "conversation_store_error"}},
       event("memory_startup", {{"result", label("failed")}, {"error_kind", label("conversation_store_error")}})},
      {"startup failed, none", "conversation_memory_startup_failed", {},
       event("memory_startup", {{"result", label("failed")}, {"error_kind", label("unknown")}})},
  };
  return all;
}

// More rows traced: warm-up took_ms 1234 gives duration_sec 1.234 while -5 is dropped, and reason
// needs_internet replaces the failed result. A finalized status of ready yields saved and none
// even beside a failure code, while a missing status with a code gives degraded. A recovered count
// of 0, or one that cannot be read, yields no event, and a startup failure with no category
// reports unknown.
TEST(AppEventProjectionTest, EachAppEventYieldsItsEventOrNone) {
  for (const Case& c : cases()) {
    // project returns nullopt when the app event maps to nothing or lacks what it needs, so
    // comparing the optionals checks both outcomes with one assertion.
    const std::optional<TelemetryEvent> projected = project(c.event, c.fields, kAt);
    EXPECT_EQ(projected, c.expected) << c.name;
    // Every event the projection makes passes the schema check unchanged.
    if (projected) {
      EXPECT_EQ(validated(*projected), projected) << c.name;
    }
  }
}

TEST(AppEventProjectionTest, AppLaunchedCarriesCountsAsGivenForTheSchemaCheckToJudge) {
  // With no counts given, appLaunched still writes both upload counts as zero.
  EXPECT_EQ(appLaunched(PreviousExit::unknown, {}, kAt),
            event("app_launched",
                  {{"previous_exit", label("unknown")}, {"uploads_dropped", integer(0)}, {"uploads_failed", integer(0)}}));
  // The builder keeps a negative dropped count; only validated removes it, leaving previous_exit
  // and the valid failed count.
  const TelemetryEvent negative = appLaunched(PreviousExit::unclean, {.dropped = -2, .failed = 5}, kAt);
  EXPECT_EQ(negative.properties.at("uploads_dropped"), integer(-2));
  EXPECT_EQ(validated(negative)->properties,
            (TelemetryProperties{{"previous_exit", label("unclean")}, {"uploads_failed", integer(5)}}));
}

// The road the desktop app takes: project, then append; the spool's check is the last gate.
TEST(AppEventProjectionTest, ProjectedEventsReachTheSpoolThroughTheSchemaCheck) {
  // TempHome keeps the environment redirected and the telemetry variables cleared until the test
  // ends.
  test::TempHome home;
  TelemetrySpool spool(std::nullopt, [] {});
  // The projection carries host_cpu_busy_pct_max into session_completed, but drain later returns
  // the event without it while load_1m_max stays, which shows the spool applying the schema check.
  spool.append(*project("session_stop", {{"host_cpu_busy_pct_max", "180"}, {"load_1m_max", "2"}}, kAt), kAt);
  // The dereference relies on this row projecting, since it has a known source and an integer age.
  spool.append(*project("caption_lag_onset", {{"source", "microphone"}, {"caption_age_ms", "90"}}, kAt), kAt);
  const auto drained = spool.drain(kAt);
  // Both appends survive, and drain returns them in the order they were appended.
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0], event("session_completed", {{"destination", label("other")}, {"result", label("unknown")},
                                                    {"load_1m_max", number(2)}}));
  // Only the name is checked here; the caption-lag properties are covered by the table.
  EXPECT_EQ(drained[1].name, "caption_lag_onset");
}

}  // namespace
}  // namespace tavro::telemetry::TelemetryProjection
