#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/AttachmentCipher.h"
#include "memory/ConversationStoreError.h"
#include "memory/MemoryModel.h"
#include "memory/SQLiteConnection.h"

namespace tavro::memory {

// The handle of the encrypted conversation database for one request: its location, its one
// connection, the read-only flag and the 32-byte database key, all fixed when it is opened.
// Open one per request and drop it at the end; dropping it closes the connection.
//
// Thread-safety: every statement runs under the connection's recursive lock, so one store may be
// used from several threads, but its operations then run one after another. Separate stores (in
// one process or several) meet only inside SQLite.
//
// Failures: operations throw ConversationStoreError. While opening, the key provider's errors,
// platform::FileSystemError and the attachment cipher's errors pass through unchanged.
class ConversationStore {
 public:
  // The version this library creates and migrates to (the writer version).
  static constexpr std::int64_t schemaVersion = 10;
  // The highest minimum-reader version this library can read.
  static constexpr std::int64_t readerSchemaVersion = 10;
  // The format name of transcript bodies (also the column default).
  static constexpr std::string_view bodyFormat = "tavro-transcript-v1";

  // Opens the database at `databaseURL`, or at `defaultDatabaseURL()` when absent, after
  // fetching (or creating) the database key.
  //
  // Read-write: creates the folder (0700), moves a plaintext database into an encrypted one,
  // opens (creating the file when missing) and keys the connection, sets busy_timeout 5000, WAL,
  // foreign keys and synchronous FULL, migrates to schema version 10 in one transaction, seals
  // stored plaintext attachments once and restricts the database files to 0600.
  // Read-only: opens the existing file (never creating it), keys it, makes the connection
  // query-only with the same busy timeout, and passes the reader gate (see
  // checkReaderCompatibility).
  //
  // Throws ConversationStoreError (databaseBusy; unavailable "Conversation memory could not be
  // opened." / "... could not be unlocked." / the migration's and the gate's sentences;
  // schemaTooNew, schemaTooOld, schemaIncompatible, agentNotesUpgradeRequired),
  // DatabaseKeyProviderError and the key store's errors, platform::FileSystemError, and the
  // attachment cipher's errors. A failed open closes whatever it opened.
  static std::unique_ptr<ConversationStore> open(std::optional<std::filesystem::path> databaseURL,
                                                 bool readOnly);
  // The same with a key already fetched (32 bytes).
  static std::unique_ptr<ConversationStore> open(std::optional<std::filesystem::path> databaseURL,
                                                 bool readOnly, std::string databaseKey);

  // platform::applicationSupportDirectory()/Tavro. Creates nothing. Throws
  // platform::FileSystemError when no home folder can be found.
  static std::filesystem::path defaultApplicationSupportDirectory();
  // defaultApplicationSupportDirectory()/conversations.sqlite3.
  static std::filesystem::path defaultDatabaseURL();

  ~ConversationStore();
  ConversationStore(const ConversationStore&) = delete;
  ConversationStore& operator=(const ConversationStore&) = delete;

  const std::filesystem::path& databaseURL() const { return databaseURL_; }
  bool readOnly() const { return readOnly_; }
  // A sealer holding this store's key, for writers of new attachment files.
  AttachmentCipher::Sealer attachmentSealer() const { return AttachmentCipher::Sealer{databaseKey_}; }
  // The store's connection, for the store's own operations (defined across several files) and
  // for tests that set up rows directly. Not for callers outside the memory library.
  SQLiteConnection& connection() { return *connection_; }

  // --- Column codecs: every list-valued column is a compact JSON array ("/" as "\/", other
  // characters as raw UTF-8), "[]" when empty, never NULL. Decoders throw
  // ConversationStoreError::unavailable, never a JSON or internal error. Thread-safe. ---

  // A JSON array of strings. Throws unavailable "Conversation memory returned invalid " + label
  // + "." for anything else. Labels in use: "boosted words", "revision history", "agent notes".
  static std::vector<std::string> decodeStringList(std::string_view json, std::string_view label);
  static std::string encodeStringList(const std::vector<std::string>& list);
  // A JSON array of agent-note records. Throws unavailable "Conversation memory returned invalid
  // agent notes.".
  static std::vector<AgentNote> decodeAgentNoteRecords(std::string_view json);
  static std::string encodeAgentNoteRecords(const std::vector<AgentNote>& notes);
  // encodeStringList of the notes' texts in order: the value of `agent_notes_json` whenever
  // `agent_notes_records_json` is written.
  static std::string agentNoteTextsJSON(const std::vector<AgentNote>& notes);

  // Replaces the conversation's annotation rows of kind 'note' and 'typo' (ordinals from 0;
  // 'speaker' rows stay). Texts are stored unchanged. Run it inside the caller's write
  // transaction: the first failing statement throws and the caller rolls everything back.
  void writeNoteAndTypoAnnotations(std::int64_t rowID, const std::vector<std::string>& notes,
                                   const std::vector<std::string>& typos);

  // --- Schema version bookkeeping (on this store's connection) ---

  // The tables whose columns are ever probed; the name reaches SQL text only from this set.
  enum class ProbedTable { conversations, agentNoteRevisions };

  // The highest version recorded in schema_migrations (0 when none). A failing query throws on a
  // read-only store and counts as 0 on a read-write one.
  std::int64_t currentSchemaVersion();
  // Records that `version` was reached, with the current time. A version already recorded
  // throws (constraint).
  void recordMigration(std::int64_t version);
  // The stored minimum reader version, or `defaultVersion` when there is no compatibility table,
  // no row or no integer in it. A failing query throws.
  std::int64_t minimumReaderSchemaVersion(std::int64_t defaultVersion);
  // Whether `table` has a column named exactly `column`.
  bool tableHasColumn(ProbedTable table, std::string_view column);
  // True when both agent-note record columns of `conversations` are missing, false when both
  // exist; throws unavailable "Conversation memory has an incomplete agent-note schema. Repair
  // is required." when only one exists.
  bool agentNoteColumnsNeedMigration();
  // The gate every read-only open passes: throws unavailable "Launch Tavro once to create
  // conversation memory." when no version is recorded, schemaIncompatible when the version is
  // below 10 or the file requires a reader above 10, agentNotesUpgradeRequired for a version-10
  // file without both note-record columns (or the incomplete-schema error for one). Writes
  // nothing.
  void checkReaderCompatibility();

  // --- Reads (listing, search, context, attachments) ---

  // --- Writes (notes, speaker names, word-boosting list, lifecycle) ---

 private:
  ConversationStore(std::filesystem::path databaseURL, bool readOnly, std::string databaseKey);

  // Steps of the read-write open.
  static void prepareDatabaseDirectory(const std::filesystem::path& databaseURL);
  void applyWritePragmas();
  void migrateInTransaction();
  static void protectDatabaseFiles(const std::filesystem::path& databaseURL);

  // The migration cascade; runs inside the open's write transaction.
  void migrate();
  void createVersion10Schema();
  void migrateLegacySchema(std::int64_t version);
  void moveLegacyMeetingMetadata();
  void createRevisionTables();
  void migrateAgentNoteRecords();
  void migrateLiveLines();
  // Throws unavailable "Conversation memory returned invalid meeting metadata.".
  static ConversationMeetingMetadata decodeMeetingMetadata(std::string_view json);

  std::filesystem::path databaseURL_;
  std::unique_ptr<SQLiteConnection> connection_;
  bool readOnly_;
  std::string databaseKey_;

  // --- Private helpers of the reads ---

  // --- Private helpers of the writes ---
};

}  // namespace tavro::memory
