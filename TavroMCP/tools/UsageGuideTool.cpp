/*
 * Answers the get_usage_guide tool by checking the single topic argument, finding it in the fixed
 * topic table, and returning the shared preamble followed by that topic's text. Every failure is
 * thrown as an invalid-arguments store error.
 */
#include <string>

#include "TavroMCP/tools/ToolArguments.h"
#include "TavroMCP/tools/ToolHandlers.h"
#include "TavroMCP/tools/ToolOutputs.h"
#include "TavroMCP/tools/UsageGuideTexts.h"
#include "memory/ConversationStoreError.h"

namespace tavro::tools {
namespace {

using memory::ConversationStoreError;
using memory::InvalidArgumentReason;

// Builds the list from the topic table, so the message always names the topics actually offered,
// for example "topic must be one of conversations, annotations, word_boosting."
std::string unknownTopicMessage() {
  std::string message = "topic must be one of ";
  bool first = true;
  for (const UsageGuideTopic& topic : usageGuideTopics()) {
    if (!first) message += ", ";
    message += topic.name;
    first = false;
  }
  return message + ".";
}

}  // namespace

// Never touches call.store: the guide must answer while conversation memory cannot be opened.
ToolExecution getUsageGuide(const ToolCall& call) {
  rejectUnknownArguments(call.arguments, kGetUsageGuideArguments);
  const auto topic = call.arguments.find("topic");
  if (topic == call.arguments.end()) {
    throw ConversationStoreError::invalidArguments(InvalidArgumentReason::missingField, "topic is required.");
  }
  if (!topic->is_string()) {
    throw ConversationStoreError::invalidArguments(InvalidArgumentReason::wrongType, "topic must be a string.");
  }
  const std::string& name = topic->get_ref<const std::string&>();
  // Compares names exactly and case-sensitively, so "Annotations" matches no topic and falls
  // through to the out-of-range error.
  for (const UsageGuideTopic& candidate : usageGuideTopics()) {
    if (candidate.name != name) continue;
    std::string instructions(usageGuidePreamble());
    instructions += candidate.text;
    return makeToolExecution(
        UsageGuideOutput{.topic = name, .instructions = std::move(instructions), .mcpServerVersion = call.serverVersion},
        1);
  }
  throw ConversationStoreError::invalidArguments(InvalidArgumentReason::outOfRange, unknownTopicMessage());
}

}  // namespace tavro::tools
