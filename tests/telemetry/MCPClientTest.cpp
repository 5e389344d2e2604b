/*
 * Checks that classify matches a reported client name by case-insensitive substring tests tried in
 * a fixed order, falling back to other for unmatched, empty or malformed text. Also checks that
 * rawValue gives each kind its telemetry label.
 */
#include "telemetry/MCPClient.h"

#include <gtest/gtest.h>

#include <string>

namespace tavro::telemetry::TelemetryProjection {
namespace {

// claude-ai shows that a claude hit without code counts as the desktop kind.
TEST(MCPClientTest, ClassifiesReportedNamesByOrderedSubstrings) {
  const struct {
    std::string name;
    MCPClient kind;
  } cases[] = {
      {"Claude Code", MCPClient::claudeCode},
      {"claude-code-cli", MCPClient::claudeCode},
      {"Claude Desktop", MCPClient::claudeDesktop},
      {"claude-ai", MCPClient::claudeDesktop},
      {"claude-for-cursor", MCPClient::claudeDesktop},  // "claude" is tested before "cursor"
      {"OpenAI Codex", MCPClient::codex},               // "codex" is tested before "openai"
      {"ChatGPT", MCPClient::chatgpt},
      {"openai-mcp", MCPClient::chatgpt},
      {"Cursor", MCPClient::cursor},
      {"OpenCode", MCPClient::opencode},
      {"CLAUDE CODE", MCPClient::claudeCode},
      {"\xC3\x89tude Cursor", MCPClient::cursor},  // non-ASCII text around a hit
      {"Claud\xFF" "e", MCPClient::other},            // invalid UTF-8 never throws
      {"", MCPClient::other},
      {"Zed", MCPClient::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.name), c.kind) << c.name;
  }
}

TEST(MCPClientTest, LabelsAreTheTelemetryVocabulary) {
  const char* const labels[] = {"claude_code", "claude_desktop", "codex", "chatgpt",
                                "cursor",      "opencode",       "other"};
  // The labels are paired with kAllMCPClients by index, so both lists must keep the same order.
  for (std::size_t i = 0; i < kAllMCPClients.size(); ++i) {
    EXPECT_EQ(rawValue(kAllMCPClients[i]), labels[i]);
  }
}

}  // namespace
}  // namespace tavro::telemetry::TelemetryProjection
