/*
 * SQL texts that ConversationStore runs to build a fresh file and to upgrade older ones.
 * createVersion10Schema uses the plain CREATE forms. The upgrade steps use the IF NOT EXISTS
 * forms, since a step may meet a table an earlier step or version already made. Two tables keep
 * the bookkeeping: schema_migrations, with one row per applied version, and schema_compatibility,
 * with a single row holding the lowest reader version allowed to open the file. The rest hold
 * conversations, their annotations and live lines, a full-text index, boosted phrases and revision
 * histories.
 */
#pragma once

#include <string_view>

// The DDL of the conversation database at schema version 10, and the statements the upgrade
// steps share with it. Every table keeps its columns in this order when created from nothing;
// files upgraded from older versions have the later columns appended at the end, so no reader
// may rely on column positions. The constants are plain SQL texts with no parameters unless
// stated; they are run through SQLiteConnection::execute.
namespace tavro::memory::SchemaStatements {

// Version is the primary key, so each version appears once and MAX(version) is the current one.
inline constexpr std::string_view kCreateSchemaMigrations =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "  version INTEGER PRIMARY KEY,\n"
    "  applied_at_ms INTEGER NOT NULL\n"
    ")";

// The integer row_id is what annotations, live lines and the full-text index refer to. Revision
// tables refer to the text id instead, with no foreign key. Status is limited by the CHECK to five
// values.
inline constexpr std::string_view kCreateConversations =
    "CREATE TABLE conversations (\n"
    "  row_id INTEGER PRIMARY KEY,\n"
    "  id TEXT NOT NULL UNIQUE,\n"
    "  started_at_ms INTEGER NOT NULL,\n"
    "  ended_at_ms INTEGER,\n"
    "  status TEXT NOT NULL CHECK (status IN ('recording', 'finalizing', 'ready', 'interrupted', "
    "'degraded')),\n"
    "  audio_source_mode TEXT NOT NULL,\n"
    "  boosted_phrases_json TEXT NOT NULL DEFAULT '[]',\n"
    "  detected_near_end_speaker_count INTEGER,\n"
    "  detected_far_end_speaker_count INTEGER,\n"
    "  agent_notes_json TEXT NOT NULL DEFAULT '[]',\n"
    "  agent_notes_records_json TEXT NOT NULL DEFAULT '[]',\n"
    "  agent_notes_next_id INTEGER NOT NULL DEFAULT 1,\n"
    "  body_format TEXT NOT NULL DEFAULT 'tavro-transcript-v1',\n"
    "  body TEXT NOT NULL DEFAULT '',\n"
    "  body_revision INTEGER NOT NULL DEFAULT 0,\n"
    "  body_char_count INTEGER NOT NULL DEFAULT 0,\n"
    "  finalized_at_ms INTEGER,\n"
    "  last_persisted_at_ms INTEGER NOT NULL,\n"
    "  failure_code TEXT\n"
    ")";

// Without IF NOT EXISTS, this is run only when the schema is created from nothing. It serves
// listing by newest start time, with row_id breaking ties.
inline constexpr std::string_view kCreateConversationsRecentIndex =
    "CREATE INDEX conversations_recent ON conversations(started_at_ms DESC, row_id DESC)";

// The primary key makes each ordinal unique per kind within a conversation. Rows go with their
// conversation through ON DELETE CASCADE, which acts only when SQLite foreign keys are enabled on
// the connection.
inline constexpr std::string_view kCreateConversationAnnotations =
    "CREATE TABLE IF NOT EXISTS conversation_annotations (\n"
    "  conversation_row_id INTEGER NOT NULL REFERENCES conversations(row_id) ON DELETE CASCADE,\n"
    "  kind TEXT NOT NULL CHECK (kind IN ('note', 'typo', 'speaker')),\n"
    "  ordinal INTEGER NOT NULL,\n"
    "  text TEXT NOT NULL,\n"
    "  PRIMARY KEY (conversation_row_id, kind, ordinal)\n"
    ")";

// WITHOUT ROWID stores the lines ordered by (conversation_row_id, seq), so reading one
// conversation's lines walks them in sequence order.
inline constexpr std::string_view kCreateConversationLiveLines =
    "CREATE TABLE IF NOT EXISTS conversation_live_lines (\n"
    "  conversation_row_id INTEGER NOT NULL REFERENCES conversations(row_id) ON DELETE CASCADE,\n"
    "  seq INTEGER NOT NULL,\n"
    "  text TEXT NOT NULL,\n"
    "  PRIMARY KEY (conversation_row_id, seq)\n"
    ") WITHOUT ROWID";

// External-content index over `conversations`; no trigger keeps it current, the writers do.
inline constexpr std::string_view kCreateConversationFTS =
    "CREATE VIRTUAL TABLE conversation_fts USING fts5(\n"
    "  body,\n"
    "  agent_notes_json,\n"
    "  content='conversations',\n"
    "  content_rowid='row_id',\n"
    "  tokenize='unicode61 remove_diacritics 2'\n"
    ")";

// The CHECK on id allows at most one row, so this table holds a single current phrase list.
inline constexpr std::string_view kCreateBoostedPhraseState =
    "CREATE TABLE boosted_phrase_state (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  phrases_json TEXT NOT NULL DEFAULT '[]',\n"
    "  updated_at_ms INTEGER NOT NULL\n"
    ")";

// The same single-row table in the form used by the version 4 upgrade step.
inline constexpr std::string_view kCreateBoostedPhraseStateIfNotExists =
    "CREATE TABLE IF NOT EXISTS boosted_phrase_state (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  phrases_json TEXT NOT NULL DEFAULT '[]',\n"
    "  updated_at_ms INTEGER NOT NULL\n"
    ")";

// UNIQUE keeps one row per revision number of a conversation. Client may be NULL, as it is for
// rows from before the column existed.
inline constexpr std::string_view kCreateAgentNoteRevisions =
    "CREATE TABLE IF NOT EXISTS agent_note_revisions (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  conversation_id TEXT NOT NULL,\n"
    "  revision INTEGER NOT NULL,\n"
    "  notes_json TEXT NOT NULL,\n"
    "  created_at_ms INTEGER NOT NULL,\n"
    "  client TEXT,\n"
    "  UNIQUE (conversation_id, revision)\n"
    ")";

inline constexpr std::string_view kCreateAgentNoteRevisionsIndex =
    "CREATE INDEX IF NOT EXISTS agent_note_revisions_conversation ON "
    "agent_note_revisions(conversation_id, revision DESC)";

inline constexpr std::string_view kCreateSpeakerNameRevisions =
    "CREATE TABLE IF NOT EXISTS speaker_name_revisions (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  conversation_id TEXT NOT NULL,\n"
    "  revision INTEGER NOT NULL,\n"
    "  names_json TEXT NOT NULL,\n"
    "  created_at_ms INTEGER NOT NULL,\n"
    "  client TEXT,\n"
    "  UNIQUE (conversation_id, revision)\n"
    ")";

inline constexpr std::string_view kCreateSpeakerNameRevisionsIndex =
    "CREATE INDEX IF NOT EXISTS speaker_name_revisions_conversation ON "
    "speaker_name_revisions(conversation_id, revision DESC)";

// Revisions here are numbered across the whole file, not per conversation, since the phrase state
// is a single row.
inline constexpr std::string_view kCreateBoostedPhraseRevisions =
    "CREATE TABLE IF NOT EXISTS boosted_phrase_revisions (\n"
    "  revision INTEGER PRIMARY KEY,\n"
    "  phrases_json TEXT NOT NULL,\n"
    "  created_at_ms INTEGER NOT NULL,\n"
    "  client TEXT\n"
    ")";

// id is pinned to 1, so this table holds one row; the replace statement below overwrites it in
// place.
inline constexpr std::string_view kCreateSchemaCompatibility =
    "CREATE TABLE schema_compatibility (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "minimum_reader_schema_version INTEGER NOT NULL)";

inline constexpr std::string_view kCreateSchemaCompatibilityIfNotExists =
    "CREATE TABLE IF NOT EXISTS schema_compatibility (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "minimum_reader_schema_version INTEGER NOT NULL)";

// One parameter: the minimum reader version.
inline constexpr std::string_view kInsertSchemaCompatibility =
    "INSERT INTO schema_compatibility(id, minimum_reader_schema_version) VALUES (1, ?)";

// One parameter: the minimum reader version.
inline constexpr std::string_view kReplaceSchemaCompatibility =
    "INSERT OR REPLACE INTO schema_compatibility(id, minimum_reader_schema_version) VALUES (1, ?)";

// Two parameters: the version and the time in milliseconds.
inline constexpr std::string_view kRecordMigration =
    "INSERT INTO schema_migrations(version, applied_at_ms) VALUES (?, ?)";

}  // namespace tavro::memory::SchemaStatements
