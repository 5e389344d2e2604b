#pragma once

#include <array>
#include <string_view>

namespace tavro::telemetry::TelemetryProjection {

// The kind of the connected MCP client, a closed set of telemetry labels, in this order.
enum class MCPClient { claudeCode, claudeDesktop, codex, chatgpt, cursor, opencode, other };

inline constexpr std::array<MCPClient, 7> kAllMCPClients = {
    MCPClient::claudeCode, MCPClient::claudeDesktop, MCPClient::codex, MCPClient::chatgpt,
    MCPClient::cursor,     MCPClient::opencode,      MCPClient::other};

// The kind of a client from the name it reports at initialize (its version plays no part): the
// name is lower-cased (full Unicode mapping) and tested for "claude-code" / "claude code",
// "claude", "codex", "chatgpt" / "openai", "cursor", "opencode", first hit wins; else `other`.
// Never fails (invalid UTF-8 is repaired first); thread-safe.
MCPClient classify(std::string_view reportedName);

// The label: "claude_code", "claude_desktop", "codex", "chatgpt", "cursor", "opencode", "other".
std::string_view rawValue(MCPClient client);

}  // namespace tavro::telemetry::TelemetryProjection
