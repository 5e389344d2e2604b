// Schema version bookkeeping of ConversationStore and the reader gate of read-only stores.

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "memory/ConversationStore.h"
#include "memory/SchemaStatements.h"
#include "platform/TimeFormat.h"

namespace tavro::memory {

namespace {

std::int64_t nowMillisecondsRounded() {
  // Halves away from zero, as every stored time.
  return static_cast<std::int64_t>(std::llround(platform::nowMilliseconds()));
}

// The only table names that are ever written into SQL text.
std::string_view tableName(ConversationStore::ProbedTable table) {
  switch (table) {
    case ConversationStore::ProbedTable::conversations:
      return "conversations";
    case ConversationStore::ProbedTable::agentNoteRevisions:
      return "agent_note_revisions";
  }
  return "conversations";
}

}  // namespace

std::int64_t ConversationStore::currentSchemaVersion() {
  std::vector<SQLiteRow> rows;
  try {
    rows = connection_->query("SELECT COALESCE(MAX(version), 0) AS version FROM schema_migrations");
  } catch (const ConversationStoreError&) {
    // A writer goes on to create the table; a reader must not guess.
    if (readOnly_) throw;
    return 0;
  }
  if (rows.empty()) return 0;
  return integerColumn(rows.front(), "version").value_or(0);
}

void ConversationStore::recordMigration(std::int64_t version) {
  connection_->execute(SchemaStatements::kRecordMigration, {version, nowMillisecondsRounded()});
}

// A file without the schema_compatibility table makes this return `defaultVersion`, because
// sqlite_master is checked before that table is queried. A missing row or a NULL column does the
// same. checkReaderCompatibility passes the database's own version as the default, so such a file
// asks nothing beyond that version.
std::int64_t ConversationStore::minimumReaderSchemaVersion(std::int64_t defaultVersion) {
  if (connection_->query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'schema_compatibility'").empty()) {
    return defaultVersion;
  }
  std::vector<SQLiteRow> rows =
      connection_->query("SELECT minimum_reader_schema_version FROM schema_compatibility WHERE id = 1");
  if (rows.empty()) return defaultVersion;
  return integerColumn(rows.front(), "minimum_reader_schema_version").value_or(defaultVersion);
}

bool ConversationStore::tableHasColumn(ProbedTable table, std::string_view column) {
  const std::vector<SQLiteRow> rows = connection_->query("PRAGMA table_info(" + std::string(tableName(table)) + ")");
  for (const SQLiteRow& row : rows) {
    const std::string* name = textColumn(row, "name");
    if (name && *name == column) return true;
  }
  return false;
}

// Both columns present means nothing to do, and both absent means the upgrade is due. Exactly one
// present is a half-applied upgrade, which is refused rather than guessed at.
bool ConversationStore::agentNoteColumnsNeedMigration() {
  const bool hasRecords = tableHasColumn(ProbedTable::conversations, "agent_notes_records_json");
  const bool hasNextID = tableHasColumn(ProbedTable::conversations, "agent_notes_next_id");
  if (hasRecords && hasNextID) return false;
  if (!hasRecords && !hasNextID) return true;
  throw ConversationStoreError::unavailable(
      "Conversation memory has an incomplete agent-note schema. Repair is required.");
}

// Rejects in order: no recorded version at all, then a file older than this build's schema or one
// that demands a newer reader, then a current-version file still lacking the agent-note columns.
// For example, a file at version 9 fails the second test even when its minimum reader is low,
// since a read-only store never migrates.
void ConversationStore::checkReaderCompatibility() {
  const std::int64_t version = currentSchemaVersion();
  if (version < 1) throw ConversationStoreError::unavailable("Launch Tavro once to create conversation memory.");
  const std::int64_t minimumReader = minimumReaderSchemaVersion(version);
  if (version < schemaVersion || minimumReader > readerSchemaVersion) {
    throw ConversationStoreError::schemaIncompatible(SchemaCompatibility{
        .databaseSchemaVersion = version,
        .minimumReaderSchemaVersion = minimumReader,
        .supportedReaderSchemaVersion = readerSchemaVersion,
    });
  }
  if (version == schemaVersion && agentNoteColumnsNeedMigration()) {
    throw ConversationStoreError::agentNotesUpgradeRequired();
  }
}

}  // namespace tavro::memory
