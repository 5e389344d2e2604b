#include "TavroMCP/HealthCheck.h"

#include <cerrno>
#include <cstdio>
#include <optional>

#include "TavroMCP/VersionString.h"
#include "memory/ConversationStore.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/UnicodeText.h"

namespace tavro::server {

std::string healthCheckLine(bool hasConversations, const std::string& version) {
  const platform::Json object = {
      {"has_conversations", hasConversations},
      {"mcp_server_version", version},
      {"reader_schema_version", memory::ConversationStore::readerSchemaVersion},
      {"status", "ready"},
      {"writer_schema_version", memory::ConversationStore::schemaVersion},
  };
  return platform::repairedUTF8(platform::writeJSONEscapingSlashes(object));
}

void runHealthCheck() {
  bool hasConversations = false;
  {
    const auto store = memory::ConversationStore::open(std::nullopt, /*readOnly=*/true);
    // The listing holds only conversations with a non-empty transcript, so one item is enough.
    const auto page = store->listConversations(1, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt);
    hasConversations = !page.items.empty();
  }
  const std::string line = healthCheckLine(hasConversations, versionString()) + "\n";
  // Flushed here rather than at exit, where a failure would go unnoticed and a lost answer would
  // still report ready.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0 ||
      std::ferror(stdout)) {
    throw platform::FileSystemError("write", "standard output", errno != 0 ? errno : EIO);
  }
}

}  // namespace tavro::server
