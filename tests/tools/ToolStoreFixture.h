#pragma once

// A real encrypted store in a fresh temporary home, filled through the store's own lifecycle and
// annotation writes as the desktop app and the writing tools fill it, and a way to run a tool
// handler on a store opened for that call alone, as the dispatch does.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TavroMCP/tools/ToolCall.h"
#include "memory/ConversationStore.h"
#include "memory/ConversationStoreError.h"
#include "platform/Json.h"
#include "tests/support/TempHome.h"

namespace tavro::test {

class ToolStoreFixture : public ::testing::Test {
 protected:
  static constexpr memory::TimePoint kStart = 1'735'787'045'000;  // 2025-01-02T03:04:05Z

  void SetUp() override { writer_ = memory::ConversationStore::open(std::nullopt, /*readOnly=*/false); }

  // Records a conversation from start to `ready`: started at `startedAt`, stopped a minute later
  // with `body` as its final transcript and, when given, `meeting` saved while finalizing.
  void record(const std::string& id, memory::TimePoint startedAt, const std::string& body,
              const std::optional<memory::ConversationMeetingMetadata>& meeting = std::nullopt) {
    writer_->startConversation(id, startedAt, "microphone", {});
    writer_->markFinalizing(id, startedAt + 60'000, body, {});
    if (meeting) writer_->writeMeetingMetadata(id, *meeting);
    writer_->finishConversation(id, std::nullopt, startedAt + 61'000);
  }

  // Runs `handler` with the arguments written as JSON text, on a read-only store of its own.
  static tools::ToolExecution run(tools::ToolHandler handler, const std::string& argumentsJSON) {
    const platform::Json arguments = platform::parseJSON(argumentsJSON).value();
    const std::unique_ptr<memory::ConversationStore> store =
        memory::ConversationStore::open(std::nullopt, /*readOnly=*/true);
    const std::string version = "1.0 (1)";
    return handler(tools::ToolCall{.arguments = arguments,
                                   .store = store.get(),
                                   .clientName = std::nullopt,
                                   .serverVersion = version,
                                   .isCancelled = {}});
  }

  // The structured content of a successful call.
  static platform::Json output(tools::ToolHandler handler, const std::string& argumentsJSON) {
    return run(handler, argumentsJSON).result.at("structuredContent");
  }

  // How a call is refused: "<reason>: <message>" for invalid arguments, the store error's
  // sentence otherwise, "succeeded" when it is not refused.
  static std::string refusal(tools::ToolHandler handler, const std::string& argumentsJSON) {
    try {
      run(handler, argumentsJSON);
      return "succeeded";
    } catch (const memory::ConversationStoreError& error) {
      if (const auto reason = error.reason()) return std::string(memory::rawValue(*reason)) + ": " + error.message();
      return error.errorDescription();
    }
  }

  // A table of refused calls: the arguments and refusal() of each.
  struct Refusal {
    const char* arguments;
    std::string expected;
  };
  static void expectRefusals(tools::ToolHandler handler, const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) EXPECT_EQ(refusal(handler, c.arguments), c.expected) << c.arguments;
  }

  TempHome home_;
  std::unique_ptr<memory::ConversationStore> writer_;
};

}  // namespace tavro::test
