#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "telemetry/MCPClient.h"

namespace tavro::server {

// Who the connected MCP client is, as it said in initialize. Both fields are empty until then.
// Thread-safe: update replaces both fields together, so a reader of snapshot() sees either both
// old values or both new ones.
class ConnectedClient {
 public:
  using Kind = telemetry::TelemetryProjection::MCPClient;

  struct Identity {
    std::optional<std::string> name;  // "<client name> <client version>"
    std::optional<Kind> kind;         // classified from the client name alone
  };

  // name = clientName + " " + clientVersion (the blank stays when the version is empty);
  // kind = classify(clientName). Never throws except std::bad_alloc.
  void update(const std::string& clientName, const std::string& clientVersion);

  Identity snapshot() const;
  std::optional<std::string> name() const;
  std::optional<Kind> kind() const;

 private:
  mutable std::mutex mutex_;
  Identity identity_;  // guarded by mutex_
};

}  // namespace tavro::server
