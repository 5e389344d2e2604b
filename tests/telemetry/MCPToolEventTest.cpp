/*
 * Checks mcpToolInvoked, which builds mcp_tool_invoked from a tool, a success flag, an optional
 * error kind and invalid-argument reason, client, server version, returned count and conversation
 * timing. The tests show which inputs are kept on success and on failure, how a count is clamped,
 * and how timing becomes whole seconds of age and duration plus a status. Checked events must also
 * pass validated unchanged.
 */
#include "telemetry/MCPToolEvent.h"

#include <gtest/gtest.h>

#include <limits>

#include "telemetry/TelemetrySchema.h"

namespace tavro::telemetry::TelemetryProjection {
namespace {

using memory::ConversationStatus;
using memory::ConversationTiming;
using memory::InvalidArgumentReason;

constexpr double kAt = 1'773'044'102'000.0;

TelemetryValue label(const char* text) { return TelemetryValue::label(text); }

TEST(MCPToolEventTest, SuccessCarriesCountClientAndVersion) {
  // On success the error kind and reason are passed but never appear, while the client, version
  // and count do.
  const TelemetryEvent event = mcpToolInvoked(MCPTool::searchConversations, true, MCPErrorKind::databaseBusy,
                                              InvalidArgumentReason::missingField, MCPClient::codex,
                                              "0.1.0 (7)", 3, std::nullopt, kAt);
  EXPECT_EQ(event.name, "mcp_tool_invoked");
  EXPECT_EQ(event.occurredAt, kAt);
  EXPECT_EQ(event.properties, (TelemetryProperties{{"tool", label("search_conversations")},
                                                   {"result", label("ok")},
                                                   {"client", label("codex")},
                                                   {"mcp_server_version", label("0.1.0 (7)")},
                                                   {"n_returned", TelemetryValue::integer(3)}}));
  EXPECT_EQ(validated(event), event);

  // With no client or version those properties are absent, and the negative count -4 comes out as
  // 0.
  const TelemetryEvent bare = mcpToolInvoked(MCPTool::getUsageGuide, true, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt, -4, std::nullopt, kAt);
  EXPECT_EQ(bare.properties, (TelemetryProperties{{"tool", label("get_usage_guide")},
                                                  {"result", label("ok")},
                                                  {"n_returned", TelemetryValue::integer(0)}}));
}

TEST(MCPToolEventTest, FailuresCarryTheKindAndOnlyInvalidArgumentsTheirReason) {
  // A failure with invalid arguments carries both error_kind and error_reason.
  const TelemetryEvent invalid = mcpToolInvoked(MCPTool::setAgentNotes, false, MCPErrorKind::invalidArguments,
                                                InvalidArgumentReason::missingField, std::nullopt, std::nullopt,
                                                std::nullopt, std::nullopt, kAt);
  EXPECT_EQ(invalid.properties, (TelemetryProperties{{"tool", label("set_agent_notes")},
                                                     {"result", label("error")},
                                                     {"error_kind", label("invalid_arguments")},
                                                     {"error_reason", label("missing_field")}}));
  // Any other kind keeps error_kind but drops the reason, even though one is passed.
  const TelemetryEvent busy = mcpToolInvoked(MCPTool::setAgentNotes, false, MCPErrorKind::databaseBusy,
                                             InvalidArgumentReason::missingField, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt, kAt);
  EXPECT_EQ(busy.properties.at("error_kind"), label("database_busy"));
  EXPECT_FALSE(busy.properties.contains("error_reason"));
  // With no kind at all, only tool and result remain, so the reason is dropped too.
  const TelemetryEvent noKind = mcpToolInvoked(MCPTool::setAgentNotes, false, std::nullopt,
                                               InvalidArgumentReason::missingField, std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt, kAt);
  EXPECT_EQ(noKind.properties.size(), 2u);
}

TEST(MCPToolEventTest, ConversationTimingGivesRoundedAgeDurationAndStatus) {
  // Used as an end time to show that an end which is not a number gives a zero duration.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each row holds start, optional end and status. Age is kAt minus start and duration is end
  // minus start, each divided by 1000 and rounded half up, so 90'500 gives 91, 59'500 gives 60 and
  // 10'499 gives 10.
  const struct {
    const char* name;
    ConversationTiming timing;
    std::optional<double> age;
    std::optional<double> duration;
    const char* status;
  } cases[] = {
      {"age rounds halves up", {kAt - 90'500, std::nullopt, ConversationStatus::recording}, 91.0, std::nullopt,
       "recording"},
      {"future start has no age", {kAt + 2'000, kAt + 3'000, ConversationStatus::ready}, std::nullopt, 1.0, "ready"},
      {"duration rounds halves up", {kAt - 100'000, kAt - 40'500, ConversationStatus::ready}, 100.0, 60.0, "ready"},
      {"age just below a half", {kAt - 10'499, std::nullopt, ConversationStatus::finalizing}, 10.0, std::nullopt,
       "finalizing"},
      {"interrupted has no duration", {kAt - 5'000, kAt, ConversationStatus::interrupted}, 5.0, std::nullopt,
       "interrupted"},
      {"end before start", {kAt - 5'000, kAt - 9'000, ConversationStatus::degraded}, 5.0, 0.0, "degraded"},
      {"end not a number", {kAt - 5'000, nan, ConversationStatus::ready}, 5.0, 0.0, "ready"},
      {"started now", {kAt, kAt, ConversationStatus::ready}, 0.0, 0.0, "ready"},
  };
  // A start after kAt omits age, and an interrupted status or a missing end omits duration. An end
  // before the start, or a NaN end, gives 0, and status is present in every row.
  for (const auto& c : cases) {
    // Only timing varies, so every other optional argument is passed empty.
    const TelemetryEvent event = mcpToolInvoked(MCPTool::getConversationContext, true, std::nullopt, std::nullopt,
                                                std::nullopt, std::nullopt, std::nullopt, c.timing, kAt);
    const auto& properties = event.properties;
    if (c.age) {
      EXPECT_EQ(properties.at("conversation_age_sec"), TelemetryValue::number(*c.age)) << c.name;
    } else {
      EXPECT_FALSE(properties.contains("conversation_age_sec")) << c.name;
    }
    if (c.duration) {
      EXPECT_EQ(properties.at("conversation_duration_sec"), TelemetryValue::number(*c.duration)) << c.name;
    } else {
      EXPECT_FALSE(properties.contains("conversation_duration_sec")) << c.name;
    }
    EXPECT_EQ(properties.at("conversation_status"), label(c.status)) << c.name;
    EXPECT_EQ(validated(event), event) << c.name;
  }
}

}  // namespace
}  // namespace tavro::telemetry::TelemetryProjection
