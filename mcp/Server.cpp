#include "mcp/Server.h"

#include <stdexcept>

#include "mcp/MessageWriter.h"
#include "mcp/WorkerPool.h"
#include "platform/UUID.h"

namespace tavro::mcp {
namespace {

std::string idKey(const Json& id) { return platform::writeJSON(id); }

// An identifier for replies to messages whose own id cannot be read.
Json freshIdentifier() {
  try {
    return platform::formatUUID(platform::randomUUID());
  } catch (...) {
    static std::atomic<unsigned long long> counter{0};
    return "unreadable-" + std::to_string(++counter);
  }
}

const std::string& requireString(const Json& object, const char* key, const char* what) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    throw RpcError::internalError(std::string("initialize needs ") + what);
  }
  return it->get_ref<const std::string&>();
}

}  // namespace

// A request queued or running on the pool; the reader thread flags it on cancellation.
struct Server::Pending {
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

// Collects the replies to one batch's requests and sends them as one array once the last
// request has finished. Requests that were cancelled contribute nothing; when nothing is left,
// nothing is sent.
class Server::Batch {
 public:
  explicit Batch(MessageWriter& writer) : writer_(writer) {}

  // Called by the reader for each request before any of them can finish.
  void expect() {
    std::lock_guard lock(mutex_);
    ++outstanding_;
  }

  // Called by the reader once every request of the batch has been expected.
  void sealed() { finish(std::nullopt); }

  void finish(std::optional<Json> reply) {
    std::lock_guard lock(mutex_);
    if (reply) replies_.push_back(std::move(*reply));
    if (--outstanding_ != 0) return;
    if (!replies_.empty()) writer_.enqueue(replies_);
  }

 private:
  MessageWriter& writer_;
  std::mutex mutex_;
  // State below is protected by mutex_. outstanding_ counts the expected replies plus one for
  // the reader until it seals the batch.
  std::size_t outstanding_ = 1;
  Json replies_ = Json::array();
};

const std::vector<std::string>& Server::supportedProtocolVersions() {
  static const std::vector<std::string> versions{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

Server::Server(Implementation info, std::string instructions, Json capabilities, std::size_t workerCount)
    : info_(std::move(info)),
      instructions_(std::move(instructions)),
      capabilities_(std::move(capabilities)),
      workerCount_(workerCount) {}

Server::~Server() {
  stop();
  if (reader_.joinable()) reader_.join();
  pool_.reset();
  writer_.reset();
}

void Server::setHandler(const std::string& method, MethodHandler handler) {
  std::lock_guard lock(mutex_);
  if (started_) throw std::logic_error("handlers must be set before the server starts");
  handlers_[method] = std::move(handler);
}

void Server::setIncomingFilter(IncomingFilter filter) {
  std::lock_guard lock(mutex_);
  if (started_) throw std::logic_error("the incoming filter must be set before the server starts");
  incomingFilter_ = std::move(filter);
}

void Server::start(Transport& transport, InitializeHook hook) {
  {
    std::lock_guard lock(mutex_);
    if (started_) throw std::logic_error("the server has already been started");
  }
  transport.connect();
  std::lock_guard lock(mutex_);
  if (started_) throw std::logic_error("the server has already been started");
  started_ = true;
  transport_ = &transport;
  hook_ = std::move(hook);
  writer_ = std::make_unique<MessageWriter>(transport);
  pool_ = std::make_unique<WorkerPool>(workerCount_);
  transport.logger().debug("Server started");
  reader_ = std::thread([this] { readLoop(); });
}

void Server::waitUntilCompleted() {
  std::unique_lock lock(mutex_);
  if (!started_) return;
  loopEnded_.wait(lock, [this] { return loopDone_; });
}

void Server::stop() {
  Transport* transport = nullptr;
  {
    std::lock_guard lock(mutex_);
    // After the input has ended the transport stays connected, so replies of handlers still
    // running can go out.
    if (!loopDone_) transport = transport_;
  }
  if (transport != nullptr) transport->disconnect();
  waitUntilCompleted();
}

bool Server::waitForRequests(std::chrono::milliseconds grace) {
  bool settled = false;
  {
    std::unique_lock lock(mutex_);
    if (!started_) return true;
    settled = requestsDone_.wait_for(lock, grace, [this] { return inFlight_ == 0; });
  }
  writer_->flush();
  return settled;
}

std::optional<ClientInfo> Server::clientInfo() const {
  std::lock_guard lock(mutex_);
  return clientInfo_;
}

void Server::readLoop() {
  Logger& logger = transport_->logger();
  try {
    while (std::optional<std::string> line = transport_->receive()) {
      logger.trace("Message received");
      handleLine(*line);
    }
  } catch (const std::exception&) {
    logger.error("Message loop failed");
  }
  // Replies the loop itself produced (built-in methods, errors) go out before the wait ends;
  // handlers still running are not waited for.
  writer_->flush();
  logger.debug("Server finished");
  std::lock_guard lock(mutex_);
  loopDone_ = true;
  loopEnded_.notify_all();
}

void Server::sendUnreadable(const Json& id) {
  transport_->logger().error("Invalid message");
  writer_->enqueue(makeError(id.is_null() ? freshIdentifier() : id, RpcError::parseError("Invalid message format")));
}

void Server::handleLine(const std::string& line) {
  std::optional<Json> value = platform::parseJSON(line);
  if (!value) return sendUnreadable(nullptr);
  if (value->is_array()) return handleBatch(*value);
  if (incomingFilter_) incomingFilter_(*value);

  const IncomingMessage message = readMessage(*value);
  switch (message.kind) {
    case MessageKind::request:
      handleRequest(message, Reply(message.id, [this](std::optional<Json> reply) {
                      if (reply) writer_->enqueue(*reply);
                    }));
      return;
    case MessageKind::notification:
      handleNotification(message);
      return;
    case MessageKind::response:
      transport_->logger().warning("Received a response that matches no request");
      return;
    case MessageKind::invalid:
      sendUnreadable(message.id);
      return;
  }
}

void Server::handleBatch(const Json& items) {
  if (items.empty()) {
    transport_->logger().error("Invalid message");
    writer_->enqueue(makeError(freshIdentifier(), RpcError::invalidRequest("Batch array must not be empty")));
    return;
  }
  // A batch is readable only as a whole: one unreadable item makes the line unreadable.
  std::vector<IncomingMessage> messages;
  messages.reserve(items.size());
  for (const Json& item : items) {
    messages.push_back(readMessage(item));
    if (messages.back().kind == MessageKind::invalid) return sendUnreadable(nullptr);
  }
  auto batch = std::make_shared<Batch>(*writer_);
  for (const IncomingMessage& message : messages) {
    switch (message.kind) {
      case MessageKind::request:
        batch->expect();
        handleRequest(message,
                      Reply(message.id, [batch](std::optional<Json> reply) { batch->finish(std::move(reply)); }));
        break;
      case MessageKind::notification:
        handleNotification(message);
        break;
      case MessageKind::response:
        transport_->logger().warning("Received a response that matches no request");
        break;
      case MessageKind::invalid:
        break;
    }
  }
  batch->sealed();
}

void Server::handleRequest(const IncomingMessage& message, Reply reply) {
  static const Json kNull;
  const Json& params = message.params != nullptr ? *message.params : kNull;

  // Built-in methods are answered here on the reader thread, so they never wait behind handlers.
  if (message.method == "initialize") {
    try {
      reply.send(makeResult(message.id, initialize(message.params)));
    } catch (const RpcError& error) {
      reply.send(makeError(message.id, error));
    } catch (const std::exception& error) {
      reply.send(makeError(message.id, RpcError::internalError(error.what())));
    }
    return;
  }
  if (message.method == "ping") return reply.send(makeResult(message.id, Json::object()));
  const auto found = handlers_.find(message.method);
  if (found == handlers_.end()) {
    return reply.send(makeError(message.id, RpcError::methodNotFound("Unknown method: " + message.method)));
  }

  auto pending = std::make_shared<Pending>();
  const std::string key = idKey(message.id);
  {
    std::lock_guard lock(mutex_);
    pending_.emplace(key, pending);
    ++inFlight_;
  }
  // The job owns copies of what it needs: the parsed line is gone once the reader moves on.
  // Shared so the job stays copyable; if the pool drops the job unrun, the reply's destructor
  // still answers the request.
  auto shared = std::make_shared<Reply>(std::move(reply));
  pool_->submit([this, handler = &found->second, id = message.id, params = Json(params), pending, key,
                 reply = std::move(shared)]() {
    std::optional<Json> answer;
    if (!pending->cancelled->load()) {
      try {
        answer = makeResult(id, (*handler)(params, RequestContext(id, pending->cancelled)));
      } catch (const RpcError& error) {
        answer = makeError(id, error);
      } catch (const std::exception& error) {
        answer = makeError(id, RpcError::internalError(error.what()));
      } catch (...) {
        answer = makeError(id, RpcError::internalError("Unknown error"));
      }
    }
    {
      std::lock_guard lock(mutex_);
      auto [first, last] = pending_.equal_range(key);
      for (auto it = first; it != last; ++it) {
        if (it->second == pending) {
          pending_.erase(it);
          break;
        }
      }
    }
    // A cancelled request is never answered, even when its handler ran to the end.
    if (pending->cancelled->load()) answer.reset();
    reply->send(std::move(answer));
    std::lock_guard lock(mutex_);
    --inFlight_;
    requestsDone_.notify_all();
  });
}

Json Server::initialize(const Json* params) {
  if (initialized_) throw RpcError::invalidRequest("Server is already initialized");
  if (params == nullptr || !params->is_object()) throw RpcError::internalError("initialize needs an object of params");
  ClientInfo client;
  client.protocolVersion = requireString(*params, "protocolVersion", "a protocol version");
  const auto clientInfo = params->find("clientInfo");
  if (clientInfo == params->end() || !clientInfo->is_object()) {
    throw RpcError::internalError("initialize needs the client's information");
  }
  client.name = requireString(*clientInfo, "name", "the client's name");
  client.version = requireString(*clientInfo, "version", "the client's version");
  const auto capabilities = params->find("capabilities");
  if (capabilities != params->end()) {
    if (!capabilities->is_object()) throw RpcError::internalError("initialize needs an object of capabilities");
    client.capabilities = *capabilities;
  }

  if (hook_) hook_(client);

  const auto& supported = supportedProtocolVersions();
  std::string negotiated = supported.front();
  for (const std::string& version : supported) {
    if (version == client.protocolVersion) negotiated = version;
  }
  Json serverInfo{{"name", info_.name}, {"version", info_.version}};
  if (!info_.title.empty()) serverInfo["title"] = info_.title;
  Json result{{"capabilities", capabilities_}, {"protocolVersion", negotiated}, {"serverInfo", std::move(serverInfo)}};
  if (!instructions_.empty()) result["instructions"] = instructions_;

  initialized_ = true;
  std::lock_guard lock(mutex_);
  clientInfo_ = std::move(client);
  return result;
}

void Server::handleNotification(const IncomingMessage& message) {
  if (message.method == "notifications/cancelled") {
    const Json* params = message.params;
    const Json* requestId = nullptr;
    if (params != nullptr && params->is_object()) {
      const auto found = params->find("requestId");
      if (found != params->end() && (found->is_string() || platform::isInt64(*found))) requestId = &*found;
    }
    if (requestId == nullptr) {
      transport_->logger().error("Failed to handle notification");
      return;
    }
    cancelRequest(*requestId);
    return;
  }
  // notifications/initialized and anything we do not know need nothing from us.
  transport_->logger().trace("Notification handled");
}

void Server::cancelRequest(const Json& requestId) {
  std::lock_guard lock(mutex_);
  auto [first, last] = pending_.equal_range(idKey(requestId));
  for (auto it = first; it != last; ++it) it->second->cancelled->store(true);
  transport_->logger().debug("Request cancelled");
}

}  // namespace tavro::mcp
