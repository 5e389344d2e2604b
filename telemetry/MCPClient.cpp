#include "telemetry/MCPClient.h"

#include <string>
#include <utility>

#include "platform/UnicodeText.h"

namespace tavro::telemetry::TelemetryProjection {

MCPClient classify(std::string_view reportedName) {
  // Order matters: "claude code" must win over "claude", and "codex" over "openai"
  // (OpenAI Codex is codex, not chatgpt).
  static constexpr std::pair<std::string_view, MCPClient> kTests[] = {
      {"claude-code", MCPClient::claudeCode}, {"claude code", MCPClient::claudeCode},
      {"claude", MCPClient::claudeDesktop},   {"codex", MCPClient::codex},
      {"chatgpt", MCPClient::chatgpt},        {"openai", MCPClient::chatgpt},
      {"cursor", MCPClient::cursor},          {"opencode", MCPClient::opencode},
  };
  const std::string name = platform::lowercased(reportedName);
  for (const auto& [needle, kind] : kTests) {
    if (name.find(needle) != std::string::npos) {
      return kind;
    }
  }
  return MCPClient::other;
}

}  // namespace tavro::telemetry::TelemetryProjection
