#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mcp/JsonRpc.h"
#include "mcp/Reply.h"
#include "mcp/Transport.h"

namespace tavro::mcp {

class MessageWriter;
class WorkerPool;

// The server's identity in the initialize result's serverInfo. An empty title is left out.
struct Implementation {
  std::string name;
  std::string version;
  std::string title;
};

// What the client said about itself in initialize.
struct ClientInfo {
  std::string name;
  std::string version;
  Json capabilities = Json::object();
  std::string protocolVersion;  // as requested, before negotiation
};

// Runs while initialize is answered, before the reply is built. Throwing fails that initialize
// with kInternalError and leaves the server uninitialized.
using InitializeHook = std::function<void(const ClientInfo&)>;

// The request a handler is serving.
class RequestContext {
 public:
  RequestContext(Json id, std::shared_ptr<const std::atomic<bool>> cancelled)
      : id_(std::move(id)), cancelled_(std::move(cancelled)) {}
  const Json& id() const { return id_; }
  // True once the client cancelled this request; its reply will be dropped whatever the handler
  // returns, so a long handler may stop early.
  bool isCancelled() const { return cancelled_ && cancelled_->load(); }

 private:
  Json id_;
  std::shared_ptr<const std::atomic<bool>> cancelled_;
};

// Sees each incoming message that is not a batch right after it was parsed, before anything
// reads it, and may change it. Runs on the reader thread; must not throw.
using IncomingFilter = std::function<void(Json& message)>;

// Serves one method: gets the request's params (null when absent) and returns the result, or
// throws. RpcError chooses the error reply; any other exception becomes kInternalError with
// "Internal error: " and its what(). Runs on a worker thread, possibly several at once.
using MethodHandler = std::function<Json(const Json& params, const RequestContext& context)>;

// A JSON-RPC 2.0 / MCP server over a Transport.
//
// The server answers itself: initialize (protocol-version negotiation; a second one after success
// is refused with -32600 "Invalid Request: Server is already initialized"), ping ({}), methods
// without a handler (-32601 "Method not found: Unknown method: <name>"), unreadable lines (-32700
// "Parse error: Invalid JSON: Invalid message format", with the message's id when readable and a
// fresh random one otherwise), notifications/initialized (accepted), notifications/cancelled (the
// named request is never answered) and batches (items handled one by one, replies sent together
// as one array; an empty batch is refused with -32600 "Invalid Request: Batch array must not be
// empty"). Requests arriving before initialize are served. Responses from the client match no
// request of ours and are logged at warning.
//
// Threads: one reader thread answers the built-in methods itself, so they stay answerable while
// handlers block; requests with a handler run on a worker pool while reading goes on; one
// writer sends every reply as one compact, key-sorted JSON line in the order replies were
// produced.
class Server {
 public:
  static constexpr std::size_t kDefaultWorkerCount = 8;

  // Protocol versions the server speaks, newest first. A client asking for any other gets the
  // newest.
  static const std::vector<std::string>& supportedProtocolVersions();

  // `capabilities` is sent as is in the initialize result; empty `instructions` are left out.
  Server(Implementation info, std::string instructions, Json capabilities,
         std::size_t workerCount = kDefaultWorkerCount);
  // Stops the loop if it still runs (disconnecting the transport), drops requests not yet
  // started and waits for running handlers.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers the handler of `method`, replacing any earlier one. Only before start.
  void setHandler(const std::string& method, MethodHandler handler);

  // Installs the filter for incoming messages. Only before start.
  void setIncomingFilter(IncomingFilter filter);

  // Connects `transport` (its TransportError is thrown to the caller, and the server stays
  // unstarted) and starts the message loop in the background. `transport` must outlive the
  // server. Throws std::logic_error when already started.
  void start(Transport& transport, InitializeHook hook = {});

  // Blocks until the message loop has ended (the transport's incoming stream ended or failed)
  // and the replies the loop produced itself have been written. Replies of handlers still
  // running are not waited for. Never throws; returns at once when never started.
  void waitUntilCompleted();

  // Once the loop has ended: waits until every request read before the end of input has been
  // answered (or dropped, when cancelled), for at most `grace` in all, then sends the replies
  // produced by then. A handler still running after that is abandoned: its reply may never be
  // sent. Returns true when none was left running. Never throws.
  bool waitForRequests(std::chrono::milliseconds grace);

  // Ends the loop by disconnecting the transport (unless it has already ended), then waits as
  // waitUntilCompleted does.
  void stop();

  // The client's information from the successful initialize, if any. Thread-safe.
  std::optional<ClientInfo> clientInfo() const;

 private:
  struct Pending;
  class Batch;

  void readLoop();
  void handleLine(const std::string& line);
  void handleBatch(const Json& items);
  void handleRequest(const IncomingMessage& message, Reply reply);
  void handleNotification(const IncomingMessage& message);
  Json initialize(const Json* params);
  void cancelRequest(const Json& requestId);
  void sendUnreadable(const Json& id);

  Implementation info_;
  std::string instructions_;
  Json capabilities_;
  std::size_t workerCount_;
  std::map<std::string, MethodHandler> handlers_;  // fixed once started
  InitializeHook hook_;
  IncomingFilter incomingFilter_;  // fixed once started
  Transport* transport_ = nullptr;

  // Used by the reader thread only.
  bool initialized_ = false;

  mutable std::mutex mutex_;
  std::condition_variable loopEnded_;
  // State below is protected by mutex_.
  std::optional<ClientInfo> clientInfo_;
  bool started_ = false;
  bool loopDone_ = false;
  // Requests running or queued on the pool, by their id written as JSON.
  std::unordered_multimap<std::string, std::shared_ptr<Pending>> pending_;
  // Requests handed to the pool whose reply has not been handed on yet; requestsDone_ is
  // notified whenever it falls.
  std::size_t inFlight_ = 0;
  std::condition_variable requestsDone_;

  std::unique_ptr<MessageWriter> writer_;
  std::thread reader_;
  std::unique_ptr<WorkerPool> pool_;  // last: destroyed first, while everything it uses exists
};

}  // namespace tavro::mcp
