#pragma once

#include <array>
#include <string_view>

#include "telemetry/TelemetryVocabulary.h"

namespace tavro::telemetry::TelemetryProjection {

// MCPClient, the kind of the connected MCP client, is one of the vocabulary's label enumerations;
// rawValue(MCPClient) gives its label ("claude_code", ..., "other").

inline constexpr std::array<MCPClient, 7> kAllMCPClients = allCases<MCPClient>();

// The kind of a client from the name it reports at initialize (its version plays no part): the
// name is lower-cased (full Unicode mapping) and tested for "claude-code" / "claude code",
// "claude", "codex", "chatgpt" / "openai", "cursor", "opencode", first hit wins; else `other`.
// Never fails (invalid UTF-8 is repaired first); thread-safe.
MCPClient classify(std::string_view reportedName);

}  // namespace tavro::telemetry::TelemetryProjection
