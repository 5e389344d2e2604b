#pragma once

namespace tavro::server {

// Serves MCP on standard input and output until the input ends, then ends the process with
// status 0 without waiting for tool calls still running. Builds, in order, the activity log
// (folder from TAVRO_DIAGNOSTICS_DIR) and the server object with no database location, so every
// store uses its default file; opens no database itself. When the server cannot be started it
// ends in reportStartupError (status 1).
[[noreturn]] void runServerMode();

}  // namespace tavro::server
