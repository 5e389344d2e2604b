/*
 * Stores the client name and kind from initialize behind one mutex. update writes both together,
 * and every getter copies under the same lock.
 */
#include "TavroMCP/ConnectedClient.h"

namespace tavro::server {

void ConnectedClient::update(const std::string& clientName, const std::string& clientVersion) {
  // The identity is built before locking, so string concatenation and classify run without holding
  // the mutex.
  Identity identity{clientName + " " + clientVersion,
                    telemetry::TelemetryProjection::classify(clientName)};
  std::lock_guard lock(mutex_);
  identity_ = std::move(identity);
}

ConnectedClient::Identity ConnectedClient::snapshot() const {
  std::lock_guard lock(mutex_);
  return identity_;
}

std::optional<std::string> ConnectedClient::name() const {
  std::lock_guard lock(mutex_);
  return identity_.name;
}

std::optional<ConnectedClient::Kind> ConnectedClient::kind() const {
  std::lock_guard lock(mutex_);
  return identity_.kind;
}

}  // namespace tavro::server
