#pragma once

#include <string>

namespace tavro::server {

// The one version string of the process (e.g. "0.1.0 (7)", "0.1.0" or "unknown"), computed from
// the build's version keys on first use and never changed afterwards. It is the server's version
// in the handshake, the output of --version, a field of the health check, of the error object
// for an unreadable schema, of the usage guide and of the tool-call logs and telemetry.
// Thread-safe, also when several threads ask first at once; never fails.
const std::string& versionString();

}  // namespace tavro::server
