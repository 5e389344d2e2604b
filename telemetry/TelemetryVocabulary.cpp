/*
 * Maps the store's conversation status to the telemetry enumeration, one case to one case.
 */
#include "telemetry/TelemetryVocabulary.h"

namespace tavro::telemetry::TelemetryProjection {

MCPConversationStatus conversationStatus(memory::ConversationStatus status) {
  switch (status) {
    case memory::ConversationStatus::recording: return MCPConversationStatus::recording;
    case memory::ConversationStatus::finalizing: return MCPConversationStatus::finalizing;
    case memory::ConversationStatus::ready: return MCPConversationStatus::ready;
    case memory::ConversationStatus::interrupted: return MCPConversationStatus::interrupted;
    case memory::ConversationStatus::degraded: return MCPConversationStatus::degraded;
  }
  // Reached only for a value outside the five named cases, such as one cast from an integer; such
  // a value is reported as degraded.
  return MCPConversationStatus::degraded;
}

}  // namespace tavro::telemetry::TelemetryProjection
