#pragma once

#include <string>

namespace tavro::server {

// The health-check line without its line feed: compact JSON with sorted keys
// (has_conversations, mcp_server_version, reader_schema_version, status "ready",
// writer_schema_version), "/" written as "\/", invalid UTF-8 replaced. The two schema versions
// are the store's own constants (memory::ConversationStore::readerSchemaVersion and
// schemaVersion), not values read from the database. Throws only on allocation failure.
std::string healthCheckLine(bool hasConversations, const std::string& version);

// Opens the default store read-only (never creating or migrating it), asks for one page of one
// conversation to learn whether any conversation with a non-empty transcript exists, and writes
// healthCheckLine and a line feed to buffered standard output, which it flushes. Writes nothing
// when the store fails: throws the first failure unchanged (ConversationStoreError, the key
// provider's and file system's errors). Throws platform::FileSystemError when the line cannot be
// written or flushed.
void runHealthCheck();

}  // namespace tavro::server
