/*
 * Turns JSON-RPC failures into RpcError values with a fixed code and base text, classifies one
 * incoming JSON value as a request, notification, response or invalid message, and builds the
 * result and error reply objects. readMessage only reads: an invalid message still carries any
 * readable id so the error reply can echo it.
 */
#include "mcp/JsonRpc.h"

namespace tavro::mcp {
namespace {

// ("Invalid params", "limit is not an integer") gives "Invalid params: limit is not an integer";
// an empty detail gives the base alone.
std::string joinMessage(const std::string& base, const std::string& detail) {
  return detail.empty() ? base : base + ": " + detail;
}

// Null, fractions, booleans and integers beyond int64 are not ids.
bool isIdValue(const Json& value) { return value.is_string() || platform::isInt64(value); }

}  // namespace

RpcError::RpcError(int code, std::string base, std::string detail)
    : std::runtime_error(joinMessage(base, detail)), code_(code), detail_(std::move(detail)) {}

RpcError RpcError::parseError(std::string detail) {
  return RpcError(kParseError, "Parse error: Invalid JSON", std::move(detail));
}
RpcError RpcError::invalidRequest(std::string detail) {
  return RpcError(kInvalidRequest, "Invalid Request", std::move(detail));
}
RpcError RpcError::methodNotFound(std::string detail) {
  return RpcError(kMethodNotFound, "Method not found", std::move(detail));
}
RpcError RpcError::invalidParams(std::string detail) {
  return RpcError(kInvalidParams, "Invalid params", std::move(detail));
}
RpcError RpcError::internalError(std::string detail) {
  return RpcError(kInternalError, "Internal error", std::move(detail));
}

IncomingMessage readMessage(const Json& value) {
  IncomingMessage message;
  message.id = nullptr;
  if (!value.is_object()) return message;
  const auto idIt = value.find("id");
  const bool hasId = idIt != value.end() && isIdValue(*idIt);
  // Set before any other check, so even a message rejected below keeps a readable id.
  if (hasId) message.id = *idIt;

  const auto version = value.find("jsonrpc");
  // Only the exact string "2.0" is accepted; the number 2.0 leaves the message invalid.
  if (version == value.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return message;
  }
  const auto method = value.find("method");
  if (method != value.end()) {
    if (!method->is_string()) return message;
    // An id of any other type (null, a fraction, an object) makes the request unreadable.
    if (idIt != value.end() && !hasId) return message;
    message.method = method->get<std::string>();
    const auto params = value.find("params");
    if (params != value.end()) message.params = &*params;
    message.kind = hasId ? MessageKind::request : MessageKind::notification;
    return message;
  }
  const bool hasResult = value.contains("result");
  const bool hasError = value.contains("error");
  // hasResult != hasError means exactly one of the two is present.
  if (idIt != value.end() && hasResult != hasError) {
    // Error responses may carry a null id when the peer could not read ours.
    if (hasId || (hasError && idIt->is_null())) {
      message.kind = MessageKind::response;
      message.id = *idIt;
    }
  }
  return message;
}

Json makeResult(const Json& id, Json result) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

Json makeError(const Json& id, const RpcError& error) {
  Json body{{"code", error.code()}, {"message", error.what()}};
  // With an empty detail the reply has no "data" member.
  if (!error.detail().empty()) body["data"] = Json{{"detail", error.detail()}};
  return Json{{"error", std::move(body)}, {"id", id}, {"jsonrpc", "2.0"}};
}

}  // namespace tavro::mcp
