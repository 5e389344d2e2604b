/*
 * Checks the telemetry projection's `validated` and `isAcceptedServerVersion`. `validated` either
 * rejects a whole event or returns it reduced to the properties its schema declares. An event is
 * rejected for a non-finite time, a name outside the vocabulary under exact letter case, or a
 * required label that is absent, not a label, or outside its allowed words. An optional property
 * that is undeclared, of the wrong kind or out of range is dropped on its own while the event
 * survives. Each test walks a table of named cases and streams the name into failures, so the
 * failing row can be identified.
 */
#include "telemetry/TelemetrySchema.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tavro::telemetry::TelemetryProjection {
namespace {

// One finite occurrence time shared by every case, so only the field under test decides the
// outcome.
constexpr double kTime = 1'773'044'102'000.0;

// Short wrappers over the TelemetryValue factories keep each case table row on few lines.
TelemetryValue label(const char* text) { return TelemetryValue::label(text); }
TelemetryValue integer(std::int64_t value) { return TelemetryValue::integer(value); }
TelemetryValue number(double value) { return TelemetryValue::number(value); }

// Builds a tool-invocation event whose two required labels hold accepted words, so a test can add
// optional properties and see only their effect; every caller here passes keys other than tool and
// result.
TelemetryEvent toolEvent(TelemetryProperties extra) {
  TelemetryProperties properties{{"tool", label("get_attachment")}, {"result", label("error")}};
  properties.merge(extra);
  return {"mcp_tool_invoked", kTime, properties};
}

// Each row here is judged only on whether the event survives at all; which properties remain is
// checked by the next test.
TEST(TelemetrySchemaTest, RejectsWholeEventsForTimeNameOrRequiredLabels) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    TelemetryEvent event;
    bool survives;
  } cases[] = {
      {"no properties needed", {"app_launched", kTime, {}}, true},
      {"infinite time", {"app_launched", inf, {}}, false},
      {"NaN time", {"app_launched", std::numeric_limits<double>::quiet_NaN(), {}}, false},
      {"other letter case", {"App_Launched", kTime, {}}, false},
      {"unknown name", {"session_start", kTime, {}}, false},
      {"required label missing", {"model_loaded", kTime, {}}, false},
      {"required label a boolean", {"model_loaded", kTime, {{"engine", TelemetryValue::boolean(true)}}}, false},
      {"required label not allowed", {"model_loaded", kTime, {{"engine", label("turbo")}}}, false},
      {"required label allowed", {"model_loaded", kTime, {{"engine", label("fast")}}}, true},
      {"tool event", toolEvent({}), true},
      {"tool result outside ok/error", {"mcp_tool_invoked", kTime, {{"tool", label("get_attachment")},
                                                                    {"result", label("failed")}}}, false},
      {"session_completed needs result",
       {"session_completed", kTime, {{"destination", label("dictation")}, {"phase", label("recording")}}}, false},
      {"session_interrupted needs phase",
       {"session_interrupted", kTime, {{"destination", label("dictation")}, {"result", label("empty")}}}, false},
      {"session_interrupted",
       {"session_interrupted", kTime, {{"destination", label("other")}, {"phase", label("stopping")}}}, true},
      {"audio source outside its words",
       {"audio_input_problem", kTime, {{"source", label("speaker")}, {"reason", label("route_changed")}}}, false},
  };
  // has_value is false when the whole event was refused; the session rows show that an event whose
  // other labels are valid is still refused when one required label is missing.
  for (const auto& c : cases) {
    EXPECT_EQ(validated(c.event).has_value(), c.survives) << c.name;
  }
}

// Every row survives. Integer keys refuse doubles and negatives, and percent keys take integers
// from 0 to 100 inclusive. Double keys turn an integer such as 7 into 7.0 but refuse negatives,
// infinity, NaN and labels. The capped row keeps host_cpu_busy_pct_max at 100 and drops
// tavro_cpu_share_pct_max at 100.5. It keeps mic_asr_busy_pct at 250 as an integer and drops
// ended_by, whose word is not accepted.
TEST(TelemetrySchemaTest, KeepsOnlyDeclaredPropertiesOfTheRightKindAndRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    TelemetryEvent event;
    TelemetryProperties kept;  // beyond the required labels
  } cases[] = {
      {"integer key", {"app_launched", kTime, {{"uploads_dropped", integer(0)}, {"uploads_failed", integer(-1)}}},
       {{"uploads_dropped", integer(0)}}},
      {"integer key refuses a double", {"app_launched", kTime, {{"uploads_dropped", number(3.0)}}}, {}},
      {"optional label", {"app_launched", kTime, {{"previous_exit", label("unclean")}}},
       {{"previous_exit", label("unclean")}}},
      {"optional label outside its set", {"app_launched", kTime, {{"previous_exit", label("crashed")}}}, {}},
      {"undeclared key and a boolean", {"app_launched", kTime, {{"extra", integer(1)},
                                                                {"previous_exit", TelemetryValue::boolean(true)}}},
       {}},
      {"percent key bounds",
       {"caption_lag_onset", kTime, {{"source", label("microphone")}, {"onset_battery_pct", integer(100)}}},
       {{"onset_battery_pct", integer(100)}}},
      {"percent key above 100",
       {"caption_lag_onset", kTime, {{"source", label("microphone")}, {"onset_battery_pct", integer(101)}}}, {}},
      {"percent key below 0",
       {"caption_lag_onset", kTime, {{"source", label("microphone")}, {"onset_battery_pct", integer(-1)}}}, {}},
      {"percent key refuses a double",
       {"caption_lag_onset", kTime, {{"source", label("microphone")}, {"onset_battery_pct", number(50.0)}}}, {}},
      {"double key takes an integer as a double",
       {"model_prepared", kTime, {{"result", label("ready")}, {"duration_sec", integer(7)}}},
       {{"duration_sec", number(7.0)}}},
      {"double key refuses negatives", {"model_prepared", kTime, {{"result", label("ready")}, {"duration_sec", number(-0.5)}}},
       {}},
      {"double key refuses infinity", {"model_prepared", kTime, {{"result", label("ready")}, {"duration_sec", number(inf)}}},
       {}},
      {"double key refuses NaN",
       {"model_prepared", kTime, {{"result", label("ready")},
                                  {"duration_sec", number(std::numeric_limits<double>::quiet_NaN())}}},
       {}},
      {"double key refuses a label", {"model_prepared", kTime, {{"result", label("ready")}, {"duration_sec", label("1")}}},
       {}},
      {"capped double key at 100",
       {"session_completed", kTime, {{"destination", label("other")}, {"result", label("unknown")},
                                     {"host_cpu_busy_pct_max", number(100)}, {"load_1m_max", integer(250)},
                                     {"mic_asr_busy_pct", integer(250)}, {"tavro_cpu_share_pct_max", number(100.5)},
                                     {"ended_by", label("timer")}, {"battery_pct_min", integer(5)},
                                     {"power_coverage", label("partial")}}},
       {{"host_cpu_busy_pct_max", number(100)}, {"load_1m_max", number(250)}, {"mic_asr_busy_pct", integer(250)},
        {"battery_pct_min", integer(5)}, {"power_coverage", label("partial")}}},
      {"call_saved keeps only its two labels",
       {"call_saved", kTime, {{"outcome", label("saved")}, {"reason", label("none")}, {"n_recovered", integer(1)}}},
       {}},
  };
  for (const auto& c : cases) {
    const auto checked = validated(c.event);
    // ASSERT ends the whole test at the first refused row, since the comparison below dereferences
    // the result.
    ASSERT_TRUE(checked) << c.name;
    TelemetryProperties expected = c.kept;
    // These five keys cover the required labels of every event name in this table, so kept only
    // has to list optional properties; for call_saved they add outcome and reason, leaving just
    // those two labels expected.
    for (const auto& [key, value] : c.event.properties) {
      // Required labels always survive; add them to the expectation.
      if ((key == "source" || key == "result" || key == "destination" || key == "outcome" || key == "reason") &&
          value.labelText() != nullptr) {
        expected.emplace(key, value);
      }
    }
    // Whole-map equality also catches a change of kind, so integer(7) where number(7.0) is
    // expected fails, as does any property the schema should have dropped.
    EXPECT_EQ(checked->properties, expected) << c.name;
    // The name and the time must come through validation unchanged.
    EXPECT_EQ(checked->name, c.event.name);
    EXPECT_EQ(checked->occurredAt, c.event.occurredAt);
  }
}

// The accepted rows are one to four dot-separated digit groups, optionally followed by one space
// and the same shape in parentheses, or the exact word unknown. Refused rows have a fifth group, a
// nine-digit group, a missing or empty parenthesis, or doubled or trailing spaces. Others have a
// prefix, a leading or trailing dot, other letter case, or no text at all.
TEST(TelemetrySchemaTest, ServerVersionsOfTheVersionFormSurviveAndOthersVanishAlone) {
  const struct {
    std::string version;
    bool accepted;
  } cases[] = {
      {"1.4 (212)", true}, {"1.4.2", true}, {"12345678", true}, {"unknown", true}, {"1.2.3.4 (5.6.7.8)", true},
      {"1.2.3.4.5", false}, {"123456789", false}, {"1.4 (212", false}, {"1.4  (212)", false}, {"v1.4", false},
      {"", false}, {"1.", false}, {".1", false}, {"1.4 ()", false}, {"1.4 (212) ", false}, {"Unknown", false},
      {"\xD9\xA1.2", false},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAcceptedServerVersion(c.version), c.accepted) << c.version;
    // The version goes into an otherwise valid tool event: a refused version must drop only its
    // own property, so the event still survives while contains() follows the predicate.
    const auto checked = validated(toolEvent({{"mcp_server_version", TelemetryValue::label(c.version)}}));
    ASSERT_TRUE(checked) << c.version;
    EXPECT_EQ(checked->properties.contains("mcp_server_version"), c.accepted) << c.version;
  }
  // A non-label value under the key is dropped as well; the dereference relies on the tool event
  // surviving.
  EXPECT_FALSE(validated(toolEvent({{"mcp_server_version", integer(1)}}))->properties.contains("mcp_server_version"));
  // Only the tool event declares the key.
  EXPECT_TRUE(validated({"app_launched", kTime, {{"mcp_server_version", label("1.0")}}})->properties.empty());
}

TEST(TelemetrySchemaTest, ToolEventLabelsComeFromTheirEnumerations) {
  const auto checked = validated(toolEvent({{"error_kind", label("database_busy")},
                                            {"error_reason", label("missing_field")},
                                            {"client", label("cursor")},
                                            {"conversation_status", label("finalizing")},
                                            {"n_returned", integer(3)}}));
  ASSERT_TRUE(checked);
  // Seven is tool, result, the four labels taken from their enumerations, and n_returned.
  EXPECT_EQ(checked->properties.size(), 7u);
  const auto refused = validated(toolEvent({{"error_kind", label("busy")},
                                            {"error_reason", label("unknown_reason")},
                                            {"client", label("zed")},
                                            {"conversation_status", label("stopped")}}));
  // With every enumerated label outside its words, only tool and result remain.
  EXPECT_EQ(refused->properties.size(), 2u);
}

}  // namespace
}  // namespace tavro::telemetry::TelemetryProjection
