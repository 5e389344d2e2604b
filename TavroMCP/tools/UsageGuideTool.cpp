#include "TavroMCP/tools/ToolHandlers.h"

#include <stdexcept>

namespace tavro::tools {

ToolExecution getUsageGuide(const ToolCall&) { throw std::logic_error("getUsageGuide is not built yet"); }

}  // namespace tavro::tools
