// The server's input path on any bytes. The bytes are the standard input of a session:
//  - LineReader splits them exactly at line feeds (empty lines skipped, an unterminated last
//    line dropped), whatever the read size, and then reports the end of input for good;
//  - an mcp::Server fed those lines through an in-memory transport answers every request
//    exactly once (a request the input cancels at most once), each unreadable line, invalid
//    message and empty batch exactly once, notifications and responses never, and each batch
//    holding a request with one array; every reply is one well-formed JSON-RPC 2.0 response.
// The expected replies come from this file's own reading of the JSON-RPC rules, not from
// readMessage.

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "mcp/LineReader.h"
#include "mcp/Server.h"

namespace {

using tavro::fuzz::require;
using tavro::mcp::Json;
using tavro::platform::isInt64;
using tavro::platform::parseJSON;
using tavro::platform::writeJSON;

// ---- Framing ----

class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes) : fd_(memfd_create("fuzz-input", 0)) {
    require(fd_ >= 0, "memfd_create failed");
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
      require(n > 0, "writing the input failed");
      written += static_cast<std::size_t>(n);
    }
    require(::lseek(fd_, 0, SEEK_SET) == 0, "rewinding the input failed");
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::vector<std::string> expectedLines(std::string_view bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = bytes.find('\n'); end != std::string_view::npos; end = bytes.find('\n', start)) {
    if (end > start) lines.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> framedLines(std::string_view bytes) {
  MemoryFile file(bytes);
  // A read size that varies with the input, so lines straddle reads at every offset.
  tavro::mcp::LineReader reader(file.fd(), -1, 1 + bytes.size() % 61);
  std::vector<std::string> lines;
  for (;;) {
    tavro::mcp::LineReader::Result result = reader.next();
    if (result.status != tavro::mcp::LineReader::Status::line) {
      require(result.status == tavro::mcp::LineReader::Status::end, "reading the input did not end at its end");
      require(reader.next().status == tavro::mcp::LineReader::Status::end, "the end of input was not final");
      return lines;
    }
    lines.push_back(std::move(result.line));
  }
}

// ---- The server over lines in memory ----

class LineTransport : public tavro::mcp::Transport {
 public:
  explicit LineTransport(std::vector<std::string> lines) : lines_(std::move(lines)) {}

  tavro::mcp::Logger& logger() override { return logger_; }
  void connect() override {}
  void disconnect() override {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  std::optional<std::string> receive() override {
    std::lock_guard lock(mutex_);
    if (ended_ || next_ == lines_.size()) return std::nullopt;
    return lines_[next_++];
  }
  void send(const std::string& message) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(message);
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  tavro::mcp::Logger logger_{"fuzz", nullptr, tavro::mcp::LogLevel::critical};
  std::mutex mutex_;
  // State below is protected by mutex_.
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
  bool ended_ = false;
  std::vector<std::string> sent_;
};

// Methods with a handler run on the pool and can be cancelled; the others are built in.
const std::set<std::string>& handledMethods() {
  static const std::set<std::string> methods{"echo", "fail", "refuse"};
  return methods;
}

void registerHandlers(tavro::mcp::Server& server) {
  // Echoing the params lets numbers JSON cannot carry (1e999 reads as infinity) reach a reply.
  server.setHandler("echo", [](const Json& params, const tavro::mcp::RequestContext&) { return params; });
  server.setHandler("fail", [](const Json&, const tavro::mcp::RequestContext&) -> Json {
    throw std::runtime_error("handler failed");
  });
  server.setHandler("refuse", [](const Json&, const tavro::mcp::RequestContext&) -> Json {
    throw tavro::mcp::RpcError::invalidParams("refused");
  });
}

// ---- What the replies must be ----

bool isReadableID(const Json& id) { return id.is_string() || isInt64(id); }

// The member at `key`, or null when `value` is no object or lacks it (nlohmann's const
// operator[] must not be given a missing key).
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

struct Expected {
  std::map<std::string, int> exact;  // replies per id (written as JSON) that must come
  std::map<std::string, int> maybe;  // replies per id that may come (the input cancels that id)
  int fresh = 0;                     // replies under an id the server makes up
  int batches = 0;                   // array replies that must come
  int maybeBatches = 0;              // array replies that may come
};

enum class Kind { request, notification, response, invalid };

Kind kindOf(const Json& value) {
  const Json* version = member(value, "jsonrpc");
  if (version == nullptr || *version != "2.0") return Kind::invalid;
  const Json* id = member(value, "id");
  if (const Json* method = member(value, "method")) {
    if (!method->is_string()) return Kind::invalid;
    if (id == nullptr) return Kind::notification;
    return isReadableID(*id) ? Kind::request : Kind::invalid;
  }
  const bool hasError = member(value, "error") != nullptr;
  if (id == nullptr || (member(value, "result") != nullptr) == hasError) return Kind::invalid;
  return isReadableID(*id) || (id->is_null() && hasError) ? Kind::response : Kind::invalid;
}

// Ids named by any cancellation in the input: their handled requests may go unanswered.
std::set<std::string> cancelledIDs(const std::vector<Json>& messages) {
  std::set<std::string> ids;
  for (const Json& message : messages) {
    if (kindOf(message) != Kind::notification || *member(message, "method") != "notifications/cancelled") continue;
    const Json* params = member(message, "params");
    const Json* requestID = params != nullptr ? member(*params, "requestId") : nullptr;
    if (requestID != nullptr && isReadableID(*requestID)) ids.insert(writeJSON(*requestID));
  }
  return ids;
}

Expected expectedReplies(const std::vector<std::string>& lines) {
  std::vector<std::optional<Json>> parsed;
  std::vector<Json> messages;  // every message, batch items included
  for (const std::string& line : lines) {
    parsed.push_back(parseJSON(line));
    if (!parsed.back()) continue;
    if (parsed.back()->is_array()) {
      for (const Json& item : *parsed.back()) messages.push_back(item);
    } else {
      messages.push_back(*parsed.back());
    }
  }
  const std::set<std::string> cancelled = cancelledIDs(messages);
  const auto cancellable = [&](const Json& request) {
    return handledMethods().count(member(request, "method")->get<std::string>()) != 0 &&
           cancelled.count(writeJSON(*member(request, "id"))) != 0;
  };

  Expected expected;
  for (const std::optional<Json>& value : parsed) {
    if (!value) {
      ++expected.fresh;
    } else if (value->is_array()) {
      bool readable = !value->empty();
      for (const Json& item : *value) readable = readable && kindOf(item) != Kind::invalid;
      if (!readable) {
        ++expected.fresh;
        continue;
      }
      bool mustReply = false;
      bool mayReply = false;
      for (const Json& item : *value) {
        if (kindOf(item) != Kind::request) continue;
        const bool optional = cancellable(item);
        ++(optional ? expected.maybe : expected.exact)[writeJSON(*member(item, "id"))];
        (optional ? mayReply : mustReply) = true;
      }
      if (mustReply) {
        ++expected.batches;
      } else if (mayReply) {
        ++expected.maybeBatches;
      }
    } else {
      switch (kindOf(*value)) {
        case Kind::request:
          ++(cancellable(*value) ? expected.maybe : expected.exact)[writeJSON(*member(*value, "id"))];
          break;
        case Kind::invalid:
          if (const Json* id = member(*value, "id"); id != nullptr && isReadableID(*id)) {
            ++expected.exact[writeJSON(*id)];
          } else {
            ++expected.fresh;
          }
          break;
        case Kind::notification:
        case Kind::response:
          break;
      }
    }
  }
  return expected;
}

void checkResponse(const Json& reply) {
  const Json* version = member(reply, "jsonrpc");
  const Json* id = member(reply, "id");
  const Json* error = member(reply, "error");
  require(reply.size() == 3 && version != nullptr && *version == "2.0" && id != nullptr &&
              (member(reply, "result") != nullptr) != (error != nullptr),
          "a reply is not a JSON-RPC 2.0 response");
  require(isReadableID(*id), "a reply has an id that is neither a string nor an integer");
  if (error != nullptr) {
    const Json* code = member(*error, "code");
    const Json* message = member(*error, "message");
    require(code != nullptr && code->is_number_integer() && message != nullptr && message->is_string(),
            "an error reply lacks its code or message");
  }
}

void checkReplies(const std::vector<std::string>& sent, Expected expected) {
  int fresh = 0;
  int batches = 0;
  const auto count = [&](const Json& reply) {
    checkResponse(reply);
    const std::string id = writeJSON(*member(reply, "id"));
    if (auto it = expected.exact.find(id); it != expected.exact.end() && it->second > 0) {
      --it->second;
    } else if (auto maybe = expected.maybe.find(id); maybe != expected.maybe.end() && maybe->second > 0) {
      --maybe->second;
    } else {
      require(member(reply, "id")->is_string(), "a reply answers no message of the input");
      ++fresh;
    }
  };
  for (const std::string& text : sent) {
    require(text.find('\n') == std::string::npos, "a reply spans several lines");
    const std::optional<Json> reply = parseJSON(text);
    require(reply.has_value(), "a reply is not JSON");
    if (reply->is_array()) {
      require(!reply->empty(), "an empty array was sent");
      ++batches;
      for (const Json& item : *reply) count(item);
    } else {
      count(*reply);
    }
  }
  for (const auto& [id, left] : expected.exact) require(left == 0, "a message went unanswered");
  require(fresh == expected.fresh, "unreadable messages got another number of replies");
  require(batches >= expected.batches && batches <= expected.batches + expected.maybeBatches,
          "batches got another number of array replies");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = tavro::fuzz::asText(data, size);
  std::vector<std::string> lines = framedLines(bytes);
  require(lines == expectedLines(bytes), "the input was framed into other lines");

  const Expected expected = expectedReplies(lines);
  LineTransport transport(std::move(lines));
  {
    tavro::mcp::Server server({"fuzz", "1.0", ""}, "", Json::object(), 2);
    registerHandlers(server);
    server.start(transport, [](const tavro::mcp::ClientInfo& client) {
      if (client.name == "refused") throw std::runtime_error("client refused");
    });
    server.waitUntilCompleted();
    require(server.waitForRequests(std::chrono::seconds(30)), "requests were still running long after the input");
  }
  checkReplies(transport.sent(), expected);
  return 0;
}
