#include "TavroMCP/tools/ToolHandlers.h"

#include <stdexcept>

namespace tavro::tools {

ToolExecution listConversations(const ToolCall&) { throw std::logic_error("listConversations is not built yet"); }
ToolExecution searchConversations(const ToolCall&) { throw std::logic_error("searchConversations is not built yet"); }
ToolExecution getConversationContext(const ToolCall&) { throw std::logic_error("getConversationContext is not built yet"); }
ToolExecution getAttachment(const ToolCall&) { throw std::logic_error("getAttachment is not built yet"); }

}  // namespace tavro::tools
