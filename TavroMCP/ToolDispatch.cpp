#include "TavroMCP/ToolDispatch.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>

#include "TavroMCP/TavroMCPServer.h"
#include "TavroMCP/ToolErrorOutput.h"
#include "TavroMCP/VersionString.h"
#include "memory/ConversationStore.h"
#include "memory/ConversationStoreError.h"
#include "platform/SystemLog.h"
#include "platform/TimeFormat.h"
#include "telemetry/MCPToolEvent.h"
#include "telemetry/TelemetryConsent.h"
#include "telemetry/TelemetrySpool.h"
#include "telemetry/TelemetryVocabulary.h"

namespace tavro::server {
namespace {

using memory::ConversationStore;
using memory::ConversationStoreError;
using platform::Json;

struct ToolCallEventFacts {
  const ToolDeclaration* tool;  // none for an unknown name: such calls leave no event
  bool succeeded;
  std::optional<std::string> errorCode;
  std::optional<memory::InvalidArgumentReason> reason;
  std::optional<ConnectedClient::Kind> client;
  std::optional<std::int64_t> resultCount;
  std::optional<memory::ConversationTiming> conversation;
};

// Consent is asked afresh for every event, so an opt-out takes effect with the next call.
void recordToolCallEvent(const ToolCallEventFacts& facts, const ToolDispatchContext& context) noexcept {
  using namespace telemetry::TelemetryProjection;
  try {
    if (facts.tool == nullptr || !telemetry::TelemetryConsent::isEnabled()) return;
    const auto tool = parseRawValue<MCPTool>(facts.tool->name);
    if (!tool) return;
    std::optional<MCPErrorKind> errorKind;
    if (!facts.succeeded) {
      errorKind = parseRawValue<MCPErrorKind>(facts.errorCode.value_or("")).value_or(MCPErrorKind::internalError);
    }
    const telemetry::TelemetryEvent event =
        mcpToolInvoked(*tool, facts.succeeded, errorKind, facts.reason, facts.client, context.version,
                       facts.resultCount, facts.conversation, platform::nowMilliseconds());
    (context.spool != nullptr ? *context.spool : telemetry::TelemetrySpool::shared())
        .append(event, platform::nowMilliseconds());
  } catch (...) {
    // Telemetry never fails a tool call.
  }
}

const ToolDeclaration* findTool(std::span<const ToolDeclaration> tools, const std::string& name) {
  for (const ToolDeclaration& tool : tools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

// Milliseconds between two wall-clock readings, truncated toward zero; negative when the clock
// was set back during the call.
std::int64_t tookMilliseconds(double startMS) noexcept {
  return static_cast<std::int64_t>(platform::nowMilliseconds() - startMS);
}

std::string clientLabel(const std::optional<ConnectedClient::Kind>& kind) {
  return kind ? std::string(telemetry::TelemetryProjection::rawValue(*kind)) : "unknown";
}

void record(const ToolDispatchContext& context, const std::string& event,
            const std::map<std::string, std::string>& fields) noexcept {
  if (!context.recordActivity) return;
  try {
    context.recordActivity(event, fields);
  } catch (...) {
  }
}

std::optional<memory::InvalidArgumentReason> invalidArgumentReason(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const ConversationStoreError& storeError) {
    if (storeError.errorCase() == ConversationStoreError::Case::invalidArguments) return storeError.reason();
  } catch (...) {
  }
  return std::nullopt;
}

bool isIncompatibleSchema(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const ConversationStoreError& storeError) {
    return storeError.errorCase() == ConversationStoreError::Case::schemaIncompatible;
  } catch (...) {
  }
  return false;
}

void reportSuccess(const ToolDeclaration& tool, const tools::ToolExecution& execution, double startMS,
                   const ToolDispatchContext& context) noexcept {
  try {
    const std::int64_t took = tookMilliseconds(startMS);
    platform::systemLog(platform::kSystemLogInfo,
                        "event=mcp_tool_finished tool=" + std::string(tool.name) +
                            " result_count=" + std::to_string(execution.resultCount) +
                            " response_character_count=" + std::to_string(execution.responseCharacterCount) +
                            " took_ms=" + std::to_string(took));
    record(context, "mcp_tool_finished",
           {{"tool", std::string(tool.name)},
            {"result_count", std::to_string(execution.resultCount)},
            {"response_character_count", std::to_string(execution.responseCharacterCount)},
            {"took_ms", std::to_string(took)},
            {"client", clientLabel(context.connectedClient.kind())}});
    recordToolCallEvent({&tool, true, std::nullopt, std::nullopt, context.connectedClient.kind(),
                         execution.resultCount, execution.conversation},
                        context);
  } catch (...) {
  }
}

Json reportFailure(const ToolDeclaration* tool, const std::exception_ptr& error,
                   double startMS, const ToolDispatchContext& context) noexcept {
  try {
    const std::int64_t took = tookMilliseconds(startMS);
    const std::string code = toolErrorOutput(error).code;
    const auto reason = invalidArgumentReason(error);
    const std::string reasonText = reason ? std::string(memory::rawValue(*reason)) : "none";
    const std::string label = tool != nullptr ? std::string(tool->name) : "unknown";
    platform::systemLog(platform::kSystemLogError, "event=mcp_tool_failed tool=" + label + " error_category=" + code +
                                                       " error_reason=" + reasonText +
                                                       " took_ms=" + std::to_string(took));
    record(context, "mcp_tool_failed",
           {{"tool", label},
            {"error_category", code},
            {"error_reason", reasonText},
            {"took_ms", std::to_string(took)},
            {"client", clientLabel(context.connectedClient.kind())}});
    if (tool != nullptr) {
      recordToolCallEvent({tool, false, code, reason, context.connectedClient.kind(), std::nullopt, std::nullopt},
                          context);
    }
  } catch (...) {
  }
  Json result = errorResult(error);
  if (isIncompatibleSchema(error)) {
    try {
      std::function<void()> retire = context.retire;
      if (!retire) retire = [] { retireAfterIncompatibleSchema(); };
      std::thread(std::move(retire)).detach();
    } catch (...) {
      // No thread for the retirement: the next call that meets the schema tries again.
    }
  }
  return result;
}

// A call stopped by the client's cancellation has no outcome to report: its reply is dropped,
// and the closed telemetry vocabulary has no result for it (recording an error would count a
// cancellation as a failure of memory). It leaves its own line in both logs and no event.
Json reportCancellation(const ToolDeclaration& tool, const std::exception_ptr& error, double startMS,
                        const ToolDispatchContext& context) noexcept {
  try {
    const std::int64_t took = tookMilliseconds(startMS);
    platform::systemLog(platform::kSystemLogInfo, "event=mcp_tool_cancelled tool=" + std::string(tool.name) +
                                                      " took_ms=" + std::to_string(took));
    record(context, "mcp_tool_cancelled",
           {{"tool", std::string(tool.name)},
            {"took_ms", std::to_string(took)},
            {"client", clientLabel(context.connectedClient.kind())}});
  } catch (...) {
  }
  return errorResult(error);
}

bool requestCancelled(const ToolDispatchContext& context) noexcept {
  try {
    return context.isCancelled && context.isCancelled();
  } catch (...) {
    return false;
  }
}

// Runs the handler with the store's statements stopping once the client cancels the request,
// up to the commit of a write. The check goes in only now that the open (key, migrations, the
// plaintext move) has run to its end, and comes out before the timing look-up and the reports.
// A handler that fails after its write committed sets `wroteChanges` before the failure leaves.
tools::ToolExecution runHandler(const ToolDeclaration& tool, const tools::ToolCall& call, ConversationStore* store,
                                const ToolDispatchContext& context, bool& wroteChanges) {
  if (store == nullptr || !context.isCancelled) return tool.handler(call);
  const memory::SQLiteInterruptScope interruption =
      store->interruptWhen([&context] { return requestCancelled(context); });
  try {
    return tool.handler(call);
  } catch (...) {
    wroteChanges = interruption.writeCommitted();
    throw;
  }
}

}  // namespace

tools::ToolExecution attachConversationTiming(tools::ToolExecution execution, ConversationStore& store,
                                              const Json& arguments) noexcept {
  if (!telemetry::TelemetryConsent::isEnabled()) return execution;
  const auto id = arguments.find("conversation_id");
  if (id == arguments.end() || !id->is_string()) return execution;
  try {
    execution.conversation = store.timing(id->get<std::string>());
  } catch (...) {
    platform::systemLog(platform::kSystemLogError, "event=mcp_conversation_timing_failed error_category=" +
                                                       toolErrorOutput(std::current_exception()).code);
  }
  return execution;
}

Json callTool(const std::string& toolName, const Json& arguments, const ToolDispatchContext& context) noexcept {
  const double startMS = platform::nowMilliseconds();
  const ToolDeclaration* tool = findTool(context.tools, toolName);
  std::exception_ptr failure;
  // Set once the handler starts: a failure from then on, in a call the client has cancelled, is
  // the cancellation's doing (or no longer anyone's concern)...
  bool handlerStarted = false;
  // ...unless a write had committed by then: nothing was stopped after it, so the failure is the
  // call's own, and reported as one.
  bool wroteChanges = false;
  {
    // Released before a failure is reported; kept through the success report.
    std::unique_ptr<ConversationStore> store;
    try {
      if (tool == nullptr) {
        throw ConversationStoreError::invalidArguments(memory::InvalidArgumentReason::unknownTool,
                                                       "Unknown Tavro tool.");
      }
      if (tool->store != StoreAccess::none) {
        store = ConversationStore::open(context.databaseURL, tool->store == StoreAccess::readOnly);
      }
      std::optional<std::string> clientName;
      if (tool->store == StoreAccess::readWrite) clientName = context.connectedClient.name();
      const tools::ToolCall call{arguments, store.get(), std::move(clientName), context.version,
                                 context.isCancelled};
      handlerStarted = true;
      tools::ToolExecution execution = runHandler(*tool, call, store.get(), context, wroteChanges);
      if (store) execution = attachConversationTiming(std::move(execution), *store, arguments);
      reportSuccess(*tool, execution, startMS, context);
      return std::move(execution.result);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (handlerStarted && !wroteChanges && requestCancelled(context)) {
    return reportCancellation(*tool, failure, startMS, context);
  }
  return reportFailure(tool, failure, startMS, context);
}

void retireAfterIncompatibleSchema() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  platform::systemLog(platform::kSystemLogError, "event=mcp_server_retired_incompatible_schema version=" +
                                                     std::string(versionString()));
  TavroMCPServer::exitProcess(70);
}

}  // namespace tavro::server
