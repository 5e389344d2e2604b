#pragma once

#include <stdexcept>
#include <string>

#include "platform/Json.h"

namespace tavro::mcp {

using Json = platform::Json;

// JSON-RPC 2.0 error codes used by the server.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A failure that becomes a JSON-RPC error reply: `code`, the message "<base>: <detail>" (just
// <base> when the detail is empty) and, with a detail, data {"detail": <detail>}. Handlers throw
// it to choose the reply; any other exception a handler throws becomes kInternalError.
class RpcError : public std::runtime_error {
 public:
  RpcError(int code, std::string base, std::string detail);

  int code() const { return code_; }
  const std::string& detail() const { return detail_; }

  // The standard errors, with their JSON-RPC base messages.
  static RpcError parseError(std::string detail);      // "Parse error: Invalid JSON"
  static RpcError invalidRequest(std::string detail);  // "Invalid Request"
  static RpcError methodNotFound(std::string detail);  // "Method not found"
  static RpcError invalidParams(std::string detail);   // "Invalid params"
  static RpcError internalError(std::string detail);   // "Internal error"

 private:
  int code_;
  std::string detail_;
};

// What one incoming JSON value is.
enum class MessageKind { request, notification, response, invalid };

// One incoming JSON-RPC message, read without copying its params.
struct IncomingMessage {
  MessageKind kind = MessageKind::invalid;
  // The id of a request or response; for an invalid message, its id when one can be read
  // (a string or an integer), else null.
  Json id;
  std::string method;      // requests and notifications
  const Json* params = nullptr;  // points into the read value; null when absent
};

// Classifies one element (never an array): an object with "jsonrpc": "2.0" and a string
// "method" is a request when it has a string or integer "id", else a notification; one with an
// id and exactly one of "result" and "error" (and no method) is a response; anything else is
// invalid. `value` must outlive the result. Never throws.
IncomingMessage readMessage(const Json& value);

// {"id": id, "jsonrpc": "2.0", "result": result}
Json makeResult(const Json& id, Json result);
// {"error": {"code", "message"[, "data": {"detail"}]}, "id": id, "jsonrpc": "2.0"}
Json makeError(const Json& id, const RpcError& error);

}  // namespace tavro::mcp
