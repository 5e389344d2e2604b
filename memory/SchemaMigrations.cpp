// The migration cascade that brings a database file to schema version 10. Everything here runs
// inside the one write transaction of the read-write open, so a file is either fully migrated or
// left exactly as it was.

#include <string>
#include <string_view>
#include <vector>

#include "memory/ColumnCodecs.h"
#include "memory/ConversationStore.h"
#include "memory/SchemaStatements.h"

namespace tavro::memory {

namespace {

namespace sql = SchemaStatements;

// Numbers the notes "n1", "n2", … in list order, all with the same `createdAt` and no client or
// kind. ["a", "b"] gives n1 and n2, and the caller then stores 3 as the next id.
std::vector<AgentNote> notesFromTexts(const std::vector<std::string>& texts, TimePoint createdAt) {
  std::vector<AgentNote> notes;
  notes.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    notes.push_back(AgentNote{
        .id = "n" + std::to_string(i + 1),
        .createdAt = createdAt,
        .client = std::nullopt,
        .kind = std::nullopt,
        .text = texts[i],
    });
  }
  return notes;
}

}  // namespace

// schema_migrations is created first so currentSchemaVersion can query it. Any version from 1 to 8
// walks the legacy steps and is recorded as 9, and 9 goes straight to live lines. For example,
// version 5 records 6, 7, 8, 9 and then schemaVersion.
void ConversationStore::migrate() {
  connection_->execute(sql::kCreateSchemaMigrations);
  const std::int64_t version = currentSchemaVersion();
  bool liveLinesDue = false;
  if (version == 0) {
    createVersion10Schema();
    return;
  }
  if (version > schemaVersion) throw ConversationStoreError::schemaTooNew(version);
  if (version < 0) throw ConversationStoreError::schemaTooOld(version);
  if (version <= 8) {
    if (version <= 7) migrateLegacySchema(version);
    createRevisionTables();
    migrateAgentNoteRecords();
    recordMigration(9);
    liveLinesDue = true;
  } else if (version == 9) {
    liveLinesDue = true;
  }
  // After the version 9 step the columns already exist and this is false. For a file already at
  // schemaVersion it adds the columns if both are missing, and it throws if only one is.
  if (agentNoteColumnsNeedMigration()) migrateAgentNoteRecords();
  if (liveLinesDue) migrateLiveLines();
}

// Only schemaVersion is recorded, not the intermediate versions, and the minimum reader is set to
// the same value.
void ConversationStore::createVersion10Schema() {
  connection_->execute(sql::kCreateConversations);
  connection_->execute(sql::kCreateConversationsRecentIndex);
  connection_->execute(sql::kCreateConversationAnnotations);
  connection_->execute(sql::kCreateConversationLiveLines);
  connection_->execute(sql::kCreateConversationFTS);
  connection_->execute(sql::kCreateBoostedPhraseState);
  createRevisionTables();
  connection_->execute(sql::kCreateSchemaCompatibility);
  connection_->execute(sql::kInsertSchemaCompatibility, {schemaVersion});
  recordMigration(schemaVersion);
}

// Each block runs when the file is at or below its threshold, so a file at version v runs every
// later step up to 8 in order, recording each version as it goes. Version 4 records 5, 6, 7 and 8.
void ConversationStore::migrateLegacySchema(std::int64_t version) {
  if (version <= 1) {
    // The column is probed first, since adding an existing column is an error in SQLite.
    if (!tableHasColumn(ProbedTable::conversations, "boosted_phrases_json")) {
      connection_->execute("ALTER TABLE conversations ADD COLUMN boosted_phrases_json TEXT NOT NULL DEFAULT '[]'");
    }
    recordMigration(2);
  }
  if (version <= 2) {
    connection_->execute(sql::kCreateSchemaCompatibilityIfNotExists);
    connection_->execute(
        "INSERT OR REPLACE INTO schema_compatibility(id, minimum_reader_schema_version) VALUES (1, 2)");
    recordMigration(3);
  }
  if (version <= 3) {
    connection_->execute(sql::kCreateBoostedPhraseStateIfNotExists);
    recordMigration(4);
  }
  if (version <= 4) {
    if (!tableHasColumn(ProbedTable::conversations, "agent_notes_json")) {
      connection_->execute("ALTER TABLE conversations ADD COLUMN agent_notes_json TEXT NOT NULL DEFAULT '[]'");
    }
    // The index is rebuilt to gain the agent_notes_json column. It is external-content with no
    // triggers, so it is refilled by hand, leaving out recording rows and empty bodies.
    connection_->execute("DROP TABLE conversation_fts");
    connection_->execute(sql::kCreateConversationFTS);
    connection_->execute(
        "INSERT INTO conversation_fts(rowid, body, agent_notes_json)\n"
        "SELECT row_id, body, agent_notes_json\n"
        "FROM conversations\n"
        "WHERE status != 'recording' AND body != ''");
    recordMigration(5);
  }
  if (version <= 5) {
    // This form has no client column; createRevisionTables adds it afterwards.
    connection_->execute(
        "CREATE TABLE IF NOT EXISTS agent_note_revisions (\n"
        "  id INTEGER PRIMARY KEY,\n"
        "  conversation_id TEXT NOT NULL,\n"
        "  revision INTEGER NOT NULL,\n"
        "  notes_json TEXT NOT NULL,\n"
        "  created_at_ms INTEGER NOT NULL,\n"
        "  UNIQUE (conversation_id, revision)\n"
        ")");
    connection_->execute(sql::kCreateAgentNoteRevisionsIndex);
    // Each conversation's existing notes become its revision 1, dated at its last persist time.
    connection_->execute(
        "INSERT INTO agent_note_revisions(conversation_id, revision, notes_json, created_at_ms)\n"
        "SELECT id, 1, agent_notes_json, last_persisted_at_ms\n"
        "FROM conversations\n"
        "WHERE agent_notes_json != '[]'");
    recordMigration(6);
  }
  if (version <= 6) {
    if (!tableHasColumn(ProbedTable::conversations, "detected_near_end_speaker_count")) {
      connection_->execute("ALTER TABLE conversations ADD COLUMN detected_near_end_speaker_count INTEGER");
    }
    if (!tableHasColumn(ProbedTable::conversations, "detected_far_end_speaker_count")) {
      connection_->execute("ALTER TABLE conversations ADD COLUMN detected_far_end_speaker_count INTEGER");
    }
    connection_->execute(sql::kCreateConversationAnnotations);
    // The metadata is copied into the new columns and annotations before the column is dropped, so
    // nothing is read from a dropped column.
    if (tableHasColumn(ProbedTable::conversations, "meeting_metadata_json")) {
      moveLegacyMeetingMetadata();
      connection_->execute("ALTER TABLE conversations DROP COLUMN meeting_metadata_json");
    }
    connection_->execute(
        "INSERT OR REPLACE INTO schema_compatibility(id, minimum_reader_schema_version) VALUES (1, 7)");
    recordMigration(7);
  }
  if (version <= 7) {
    // Only a version 7 file has the old annotations table. It is renamed, recreated from the
    // current DDL, copied by the four named columns, and the old copy is dropped. Files below 7
    // got the current table just above.
    if (version == 7) {
      connection_->execute("ALTER TABLE conversation_annotations RENAME TO conversation_annotations_v7");
      connection_->execute(sql::kCreateConversationAnnotations);
      connection_->execute(
          "INSERT INTO conversation_annotations(conversation_row_id, kind, ordinal, text)\n"
          "SELECT conversation_row_id, kind, ordinal, text FROM conversation_annotations_v7");
      connection_->execute("DROP TABLE conversation_annotations_v7");
    }
    recordMigration(8);
  }
}

// Rows with no integer row_id or no text are skipped. A JSON that fails to decode throws through
// decodeMeetingMetadata and aborts the whole migration.
void ConversationStore::moveLegacyMeetingMetadata() {
  const std::vector<SQLiteRow> rows = connection_->query(
      "SELECT row_id, meeting_metadata_json FROM conversations\n"
      "WHERE meeting_metadata_json IS NOT NULL");
  for (const SQLiteRow& row : rows) {
    const std::optional<std::int64_t> rowID = integerColumn(row, "row_id");
    const std::string* json = textColumn(row, "meeting_metadata_json");
    if (!rowID || json == nullptr) continue;
    const ConversationMeetingMetadata metadata = decodeMeetingMetadata(*json);
    connection_->execute(
        "UPDATE conversations\n"
        "SET detected_near_end_speaker_count = ?,\n"
        "detected_far_end_speaker_count = ?\n"
        "WHERE row_id = ?",
        {metadata.detectedNearEndSpeakerCount, metadata.detectedFarEndSpeakerCount, *rowID});
    // The legacy speaker names are deliberately not carried over.
    writeNoteAndTypoAnnotations(*rowID, metadata.manualNotes, metadata.manualTypos);
  }
}

ConversationMeetingMetadata ConversationStore::decodeMeetingMetadata(std::string_view json) {
  std::optional<ConversationMeetingMetadata> metadata = decodeLegacyMeetingMetadataJSON(json);
  if (!metadata) throw ConversationStoreError::unavailable("Conversation memory returned invalid meeting metadata.");
  return std::move(*metadata);
}

// Every statement here is IF NOT EXISTS, so this can meet tables made by legacy step 6. The client
// column is added only where that older DDL left it out.
void ConversationStore::createRevisionTables() {
  connection_->execute(sql::kCreateAgentNoteRevisions);
  connection_->execute(sql::kCreateAgentNoteRevisionsIndex);
  connection_->execute(sql::kCreateSpeakerNameRevisions);
  connection_->execute(sql::kCreateSpeakerNameRevisionsIndex);
  connection_->execute(sql::kCreateBoostedPhraseRevisions);
  if (!tableHasColumn(ProbedTable::agentNoteRevisions, "client")) {
    connection_->execute("ALTER TABLE agent_note_revisions ADD COLUMN client TEXT");
  }
}

// First both record columns are ensured, then plain text lists on conversations become note
// records, then every revision row is rewritten into the record format.
void ConversationStore::migrateAgentNoteRecords() {
  if (!tableHasColumn(ProbedTable::conversations, "agent_notes_records_json")) {
    connection_->execute("ALTER TABLE conversations ADD COLUMN agent_notes_records_json TEXT NOT NULL DEFAULT '[]'");
  }
  if (!tableHasColumn(ProbedTable::conversations, "agent_notes_next_id")) {
    connection_->execute("ALTER TABLE conversations ADD COLUMN agent_notes_next_id INTEGER NOT NULL DEFAULT 1");
  }

  const std::vector<SQLiteRow> conversations = connection_->query(
      "SELECT id, agent_notes_json, last_persisted_at_ms FROM conversations WHERE agent_notes_json != '[]'");
  for (const SQLiteRow& row : conversations) {
    const std::string* id = textColumn(row, "id");
    if (id == nullptr) continue;
    const std::string* textsJSON = textColumn(row, "agent_notes_json");
    // A NULL text counts as an empty list. A malformed list here is not caught and aborts the
    // migration.
    const std::vector<std::string> texts = decodeStringList(textsJSON ? *textsJSON : "[]", "agent notes");
    // An empty list keeps the column defaults '[]' and 1.
    if (texts.empty()) continue;
    const std::int64_t createdAt = integerColumn(row, "last_persisted_at_ms").value_or(0);
    const std::vector<AgentNote> notes = notesFromTexts(texts, static_cast<TimePoint>(createdAt));
    connection_->execute(
        "UPDATE conversations\n"
        "SET agent_notes_records_json = ?, agent_notes_next_id = ?\n"
        "WHERE id = ?",
        {encodeAgentNoteRecords(notes), static_cast<std::int64_t>(notes.size() + 1), *id});
  }

  const std::vector<SQLiteRow> revisions =
      connection_->query("SELECT id, notes_json, created_at_ms FROM agent_note_revisions");
  for (const SQLiteRow& row : revisions) {
    const std::optional<std::int64_t> id = integerColumn(row, "id");
    const std::string* notes = textColumn(row, "notes_json");
    // A revision row without an integer id or text notes stops the migration.
    if (!id || notes == nullptr) {
      throw ConversationStoreError::unavailable("Conversation memory contains an invalid agent-note revision.");
    }
    const std::string& notesJSON = *notes;
    std::optional<std::vector<std::string>> texts;
    // A failure to read the notes as a plain string list is caught, so that rows already holding
    // records can be told apart below.
    try {
      texts = decodeStringList(notesJSON, "agent notes");
    } catch (const ConversationStoreError&) {
      texts.reset();
    }
    if (texts) {
      const std::int64_t createdAt = integerColumn(row, "created_at_ms").value_or(0);
      connection_->execute("UPDATE agent_note_revisions SET notes_json = ? WHERE id = ?",
                           {encodeAgentNoteRecords(notesFromTexts(*texts, static_cast<TimePoint>(createdAt))),
                            *id});
    } else {
      // Already records (a revision written after the upgrade); anything else is refused.
      decodeAgentNoteRecords(notesJSON);
    }
  }
}

void ConversationStore::migrateLiveLines() {
  connection_->execute(sql::kCreateConversationLiveLines);
  connection_->execute(
      "INSERT INTO conversation_live_lines(conversation_row_id, seq, text)\n"
      "SELECT row_id, 1, body FROM conversations\n"
      "WHERE status = 'recording' AND body != ''");
  connection_->execute(sql::kReplaceSchemaCompatibility, {schemaVersion});
  recordMigration(schemaVersion);
}

}  // namespace tavro::memory
