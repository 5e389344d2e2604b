/*
 * Checks the session-event helpers: strict parsers for non-negative integers and doubles from
 * optional text, the mapping from stop source to SessionEnd, and the sessionCompleted and
 * sessionInterrupted builders that turn app fields into properties. The tests pin which fields are
 * renamed, which unreadable or unlisted ones are dropped, and how the result is chosen. They also
 * show that validated later removes host_cpu_busy_pct_max from a built event.
 */
#include "telemetry/SessionEvents.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "telemetry/TelemetrySchema.h"

namespace tavro::telemetry::TelemetryProjection {
namespace {

constexpr double kAt = 1'773'044'102'000.0;

TelemetryValue label(const char* text) { return TelemetryValue::label(text); }
TelemetryValue integer(std::int64_t value) { return TelemetryValue::integer(value); }
TelemetryValue number(double value) { return TelemetryValue::number(value); }

// nonNegativeInt takes ASCII digits with an optional plus sign and leading zeros, and accepts -0
// as 0 as well as the int64 maximum. It rejects one past that maximum, any other minus, fractions,
// exponents, surrounding spaces, a bare sign, empty text, no text and non-ASCII digits.
TEST(SessionEventsTest, IntegersAreStrictNonNegativeDecimals) {
  const struct {
    std::optional<std::string> text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"7", 7},           {"+7", 7},          {"-0", 0},          {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},  {"-3", std::nullopt},  {"7.0", std::nullopt},
      {" 7", std::nullopt}, {"7 ", std::nullopt}, {"1e3", std::nullopt}, {"+", std::nullopt},
      {"", std::nullopt}, {std::nullopt, std::nullopt}, {"\xD9\xA7", std::nullopt},  // an Arabic-Indic seven
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nonNegativeInt(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt), c.value)
        << c.text.value_or("<none>");
  }
}

// nonNegativeDouble accepts what strtod reads in the C locale, including exponents, hex and a
// leading dot, but only when the whole text is consumed. Whitespace on either side, an embedded
// NUL, a comma decimal, infinities, NaN, overflow and negatives give nullopt, while -0 passes.
TEST(SessionEventsTest, DoublesReadAsStrtodInTheCLocaleToTheEnd) {
  const struct {
    std::optional<std::string> text;
    std::optional<double> value;
  } cases[] = {
      {"1e3", 1000.0}, {"0x10", 16.0}, {"2.5", 2.5}, {"+.5", 0.5}, {"-0", -0.0}, {"7", 7.0},
      {" 1", std::nullopt}, {"\t1", std::nullopt}, {"1 ", std::nullopt}, {"inf", std::nullopt},
      {"nan", std::nullopt}, {"-0.5", std::nullopt}, {"1e400", std::nullopt}, {"1,5", std::nullopt},
      {"", std::nullopt}, {std::nullopt, std::nullopt}, {std::string("1\0" "2", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nonNegativeDouble(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt), c.value)
        << c.text.value_or("<none>");
  }
}

TEST(SessionEventsTest, EmptyFieldsStillGiveDestinationAndResult) {
  const TelemetryEvent event = sessionCompleted({}, kAt);
  EXPECT_EQ(event.name, "session_completed");
  EXPECT_EQ(event.occurredAt, kAt);
  EXPECT_EQ(event.properties, (TelemetryProperties{{"destination", label("other")}, {"result", label("unknown")}}));
}

// Delivery flags are read before the count: deferred true gives deferred and success false gives
// failed. Otherwise a count of 0 gives empty and a larger count gives completed, even with success
// true. An unreadable final_output_chars falls back to total_transcript_committed_chars, so -3
// with 12 gives completed with char_count 12, and a flag spelled False is ignored.
TEST(SessionEventsTest, ResultFollowsDeliveryThenCharacterCount) {
  const struct {
    AppFields fields;
    const char* result;
    std::optional<std::int64_t> charCount;
  } cases[] = {
      {{{"final_output_chars", "0"}}, "empty", 0},
      {{{"final_output_chars", "0"}, {"delivery_success", "false"}}, "failed", 0},
      {{{"final_output_chars", "0"}, {"delivery_deferred", "true"}}, "deferred", 0},
      {{{"final_output_chars", "0"}, {"delivery_success", "true"}}, "empty", 0},
      {{{"final_output_chars", "-3"}, {"total_transcript_committed_chars", "12"}, {"delivery_success", "true"}},
       "completed", 12},
      {{{"final_output_chars", "abc"}, {"total_transcript_committed_chars", "x"}}, "unknown", std::nullopt},
      {{{"delivery_success", "False"}}, "unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    const TelemetryEvent event = sessionCompleted(c.fields, kAt);
    EXPECT_EQ(event.properties.at("result"), label(c.result)) << c.result;
    if (c.charCount) {
      EXPECT_EQ(event.properties.at("char_count"), integer(*c.charCount));
    } else {
      EXPECT_FALSE(event.properties.contains("char_count"));
    }
  }
}

// Matching is case-sensitive. No source, or unknown, gives no end; a listed source maps to its
// SessionEnd, and any other text, including Menu, gives other.
TEST(SessionEventsTest, StopSourcesMapToHowTheSessionEnded) {
  const struct {
    std::optional<std::string> source;
    std::optional<SessionEnd> end;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"unknown", std::nullopt}, {"menu", SessionEnd::user},
      {"walkthrough_exit", SessionEnd::user}, {"option_gesture", SessionEnd::user},
      {"silent_microphone", SessionEnd::silentMicrophone}, {"microphone_input_lost", SessionEnd::microphoneLost},
      {"microphone_conversion_failed", SessionEnd::microphoneLost}, {"idle_timeout", SessionEnd::idleTimeout},
      {"timer", SessionEnd::other}, {"Menu", SessionEnd::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sessionEndFromStopSource(c.source ? std::optional<std::string_view>(*c.source) : std::nullopt), c.end)
        << c.source.value_or("<none>");
  }
}

TEST(SessionEventsTest, FieldsBecomePropertiesOnlyWhenReadableAndAllowed) {
  // The bad values are dropped: typo count x, output transport hdmi, memory pressure Warning, a
  // start battery of 101, footprint -1, backlog -1 and the unrelated key. So are the power source
  // and battery values already given under their telemetry names.
  const AppFields fields = {
      {"session_destination", "callCapture"}, {"elapsed_sec", "61.5"}, {"total_audio_sec", "60"},
      {"final_output_chars", "120"}, {"manual_note_count", "2"}, {"manual_typo_count", "x"},
      {"delivery_success", "true"}, {"stop_source", "hotkey"}, {"call_output_class", "headphones"},
      {"input_transport", "bluetooth"}, {"output_transport", "hdmi"}, {"mic_start_path", "cold"},
      {"first_audio_delay_ms", "250"}, {"stop_thermal_state", "serious"}, {"stop_memory_pressure", "Warning"},
      // pass-through keys
      {"power_source_start", "battery"}, {"stop_power_source", "ac"}, {"power_source_at_stop_request", "ups"},
      {"stop_battery_pct", "100"}, {"battery_pct_at_stop_request", "5"}, {"battery_pct_start", "101"},
      {"stop_low_power_mode", "true"}, {"power_coverage", "full"}, {"thermal_state_max", "critical"},
      {"mic_asr_busy_pct", "250"}, {"system_drain_ms", "+40"}, {"footprint_mb_max", "-1"},
      {"battery_sec", "1e3"}, {"host_cpu_busy_pct_max", "180"}, {"mic_queued_audio_sec_max", "2.5"},
      {"system_queued_audio_sec_max", "0.49"}, {"mic_backlog_at_stop_audio_sec", "-1"},
      {"live_overlap_max_sec", "0x10"}, {"unrelated", "1"},
  };
  // The builder renames keys such as elapsed_sec to duration_sec and stop_power_source to
  // power_source_at_stop_request, and maps callCapture to call_transcription. It strips the plus
  // from +40, reads 1e3 and 0x10 as 1000 and 16, keeps a busy percentage of 250, and rounds queued
  // seconds half up, 2.5 to 3 and 0.49 to 0.
  const TelemetryEvent event = sessionCompleted(fields, kAt);
  EXPECT_EQ(event.properties,
            (TelemetryProperties{
                {"destination", label("call_transcription")}, {"duration_sec", number(61.5)},
                {"audio_sec", number(60)}, {"char_count", integer(120)}, {"note_count", integer(2)},
                {"result", label("completed")}, {"ended_by", label("user")}, {"call_output", label("headphones")},
                {"input_transport", label("bluetooth")}, {"mic_start", label("cold")},
                {"first_audio_delay_ms", integer(250)}, {"thermal_state", label("serious")},
                {"power_source_start", label("battery")}, {"power_source_at_stop_request", label("ac")},
                {"battery_pct_at_stop_request", integer(100)}, {"low_power_mode_at_stop_request", label("true")},
                {"power_coverage", label("full")}, {"thermal_state_max", label("critical")},
                {"mic_asr_busy_pct", integer(250)}, {"system_drain_ms", integer(40)}, {"battery_sec", number(1000)},
                {"host_cpu_busy_pct_max", number(180)},  // the schema check drops it later, not the builder
                {"mic_queued_audio_sec_max", number(3)}, {"system_queued_audio_sec_max", number(0)},
                {"live_overlap_max_sec", number(16)}}));

  // "call_output" only for a call; a renamed field's own telemetry name is never read.
  const TelemetryEvent dictation =
      sessionCompleted({{"session_destination", "focusedApp"}, {"call_output_class", "headphones"},
                        {"stop_battery_pct", "101"}, {"battery_pct_at_stop_request", "50"}},
                       kAt);
  EXPECT_EQ(dictation.properties.at("destination"), label("dictation"));
  EXPECT_FALSE(dictation.properties.contains("call_output"));
  // A stop_battery_pct of 101 is dropped, and the 50 under the telemetry name does not fill the
  // gap.
  EXPECT_FALSE(dictation.properties.contains("battery_pct_at_stop_request"));

  const auto checked = validated(event);
  ASSERT_TRUE(checked);
  TelemetryProperties expected = event.properties;
  // validated is expected to drop only host_cpu_busy_pct_max from the built event.
  expected.erase("host_cpu_busy_pct_max");
  EXPECT_EQ(checked->properties, expected);
}

TEST(SessionEventsTest, InterruptedSessionsCarryPhaseAndTheirOwnDestination) {
  // With no stop fields, sessionInterrupted reports phase recording and destination other.
  const TelemetryEvent recording = sessionInterrupted(std::nullopt, nullptr, kAt);
  EXPECT_EQ(recording.name, "session_interrupted");
  EXPECT_EQ(recording.properties, (TelemetryProperties{{"phase", label("recording")}, {"destination", label("other")}}));

  const AppFields stopFields = {{"session_destination", "callCapture"}, {"call_output_class", "loudspeaker"},
                                {"final_output_chars", "0"}, {"elapsed_sec", "3"}};
  // Given fields, the phase is stopping and the destination comes from the first argument, so
  // focusedApp wins over the fields' callCapture. call_output is still copied, and no result is
  // added.
  const TelemetryEvent stopping = sessionInterrupted("focusedApp", &stopFields, kAt);
  EXPECT_EQ(stopping.properties,
            (TelemetryProperties{{"phase", label("stopping")}, {"destination", label("dictation")},
                                 {"call_output", label("loudspeaker")}, {"char_count", integer(0)},
                                 {"duration_sec", number(3)}}));
  EXPECT_EQ(validated(stopping), stopping);
  EXPECT_EQ(validated(recording), recording);
}

}  // namespace
}  // namespace tavro::telemetry::TelemetryProjection
