#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/AttachmentCipher.h"
#include "memory/ConversationStoreError.h"
#include "memory/MemoryModel.h"
#include "memory/SQLiteConnection.h"
#include "memory/StoredRow.h"

namespace tavro::memory {

struct QueryWords;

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
  // The most words, and terms, a search query may hold (a continuation cursor's own query too):
  // enough for anything a person types, where one typed word of a script written with vowel
  // signs and viramas is several terms to the index (a Tamil sentence of five words holds 17),
  // Khmer runs its words together and Vietnamese writes every syllable apart. Ranking costs grow
  // with the square of the words for every matching conversation, and with the terms of every
  // word read as a phrase. On the 100k-conversation benchmark memory the worst queries these
  // bounds allow took about 12 s (its most frequent word sixteen times; each further word costs
  // more than the last) and 8.5 s (that word split into four terms, sixteen times) on a quiet
  // machine. The worst at 80 terms took 10.4 s and at 128 terms 14.6 s, leaving no margin under
  // the benchmark's 15 s on a loaded machine. Either is cancelled within a few milliseconds.
  static constexpr std::size_t kSearchWordBound = 16;
  static constexpr std::size_t kSearchTermBound = 64;

  // Opens the database at `databaseURL`, or at `defaultDatabaseURL()` when absent, after
  // fetching (or creating) the database key.
  //
  // Read-write: creates the folder (0700), moves a plaintext database into an encrypted one,
  // opens (creating the file when missing) and keys the connection, sets busy_timeout 5000, WAL,
  // foreign keys and synchronous FULL, migrates to schema version 10 in one transaction, seals
  // stored plaintext attachments once and restricts the database files to 0600. Read-write opens
  // of one database, in any process, take turns (an flock on its ".lock" neighbour) until the
  // file is in WAL mode; one that waits longer than the busy timeout fails with databaseBusy.
  // Read-only: opens the existing file (never creating it), keys it, makes the connection
  // query-only with the same busy timeout, and passes the reader gate (see
  // checkReaderCompatibility).
  // Either way an existing file is keyed with the page key this process derived for its salt and
  // this key before (see DerivedKeyCache), else with the key as the passphrase.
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

  // Until the returned scope ends, the store's statements stop once `shouldStop` answers true:
  // the operation running then throws unavailable "The operation was cancelled.", and a write
  // stopped before its COMMIT leaves nothing behind. Once a write has committed nothing more is
  // stopped until the scope ends, so a caller reading the change back gets to see it, and the
  // scope tells that a write committed (SQLiteConnection::interruptWhen). The open has run to
  // its end before a caller can ask this, so a key derivation, migration, plaintext move or
  // recovery is never cut short. `shouldStop` must be cheap, thread-safe and must not throw; one
  // scope at a time, ending before the store.
  [[nodiscard]] SQLiteInterruptScope interruptWhen(std::function<bool()> shouldStop) {
    return connection_->interruptWhen(std::move(shouldStop));
  }

  // --- Reads (listing, search, context, attachments, timing) ---
  // None of them writes. Each throws ConversationStoreError: its own refusals as listed, and
  // databaseBusy / unavailable for database failures by the connection's result-code rule.

  // One page of conversations with a non-empty transcript, newest start first (ties by larger
  // row id), at most `limit` of them; `nextCursor` only when more follow. `after` is inclusive,
  // `before` exclusive. With `cursor` (a list cursor) the cursor's filters and page size replace
  // all of the call's. Throws invalidArguments: outOfRange "limit must be between 1 and 50."
  // (checked first, also with a cursor); badCursor for an unreadable cursor, "The list cursor is
  // incomplete." for one without page size or position or with a page size outside 1..50;
  // outOfRange "min_characters must be at least 1.". A row that does not fit the model throws
  // unavailable "Conversation memory returned an invalid record." (or the codecs' sentences).
  ConversationPage<ConversationMetadata> listConversations(std::int64_t limit, std::optional<TimePoint> after,
                                                           std::optional<TimePoint> before,
                                                           std::optional<std::int64_t> minCharacters,
                                                           std::optional<ConversationStatus> status,
                                                           std::optional<bool> hasNotes,
                                                           std::optional<std::string> cursor);

  // One page of full-text matches over the transcripts and agent notes of conversations that are
  // not recording, every term required, best bm25 rank first (ties by later start, then larger
  // row id). Each match has an excerpt of at most 600 scalars around the hit and, when the hit
  // lies in the transcript, an anchor for getConversationContext. With `cursor` (a search cursor)
  // the cursor's terms, page size and time bounds replace the call's. The query's words and terms
  // follow the index's tokenizer (queryWords, SearchText.h); a query in which it finds no token
  // (punctuation, a lone variation selector or combining mark) is empty. Words within the bounds
  // are all kept, duplicates included. Throws invalidArguments: emptyQuery "Search requires at
  // least one word or number." (first); outOfRange "query must have at most 16 words." or "...
  // 64 terms; ..." beyond kSearchWordBound or kSearchTermBound, for the query and likewise for
  // a cursor's own query, before the index is read; outOfRange "limit must be between 1 and
  // 50."; badCursor for an unreadable cursor, "The search cursor is incomplete." for one lacking
  // terms, page size, position or rank, or with a page size outside 1..50; unavailable for rows
  // that do not fit the model; platform::JSONWriteError when a rank is not finite.
  ConversationPage<ConversationSearchMatch> searchConversations(std::string_view query, std::int64_t limit,
                                                                std::optional<TimePoint> after,
                                                                std::optional<TimePoint> before,
                                                                std::optional<std::string> cursor);

  // One page of at most `maxCharacters` scalars of the final or live transcript: from the start,
  // from a context cursor, or around the hit a search anchor names. A page that would end inside
  // the text ends just after a blank line when one lies in its last 400 scalars. Throws
  // invalidArguments (anchorAndCursor; outOfRange "max_characters must be between 1 and 20000.";
  // badCursor for an anchor with the live transcript, an unreadable anchor or cursor, a cursor of
  // the other transcript, an anchor range or offset outside the text; wrongConversation;
  // noLiveTranscript), conversationNotFound, anchorStale, cursorStale.
  ConversationContext getConversationContext(std::string_view conversationID, std::optional<std::string> anchor,
                                             std::optional<std::string> cursor, std::int64_t maxCharacters,
                                             ConversationTranscript transcript);

  // The decrypted attachment whose `attachment` element in the conversation's transcript (its
  // live lines while recording) carries `attachmentID`. Throws conversationNotFound;
  // invalidArguments unknownAttachmentID when the id is not a UUID or no element carries it;
  // unavailable "The attachment's stored file is missing." / "... could not be read." (also for
  // anything but a regular file there) / "The attachment is not encrypted." / "... could not be
  // decrypted.". The file is read outside the connection's lock.
  ConversationAttachment attachment(std::string_view conversationID, std::string_view attachmentID);

  // Start, end and status of the conversation; nothing when it does not exist or its start or
  // status cannot be read. Throws only when the query itself fails.
  std::optional<ConversationTiming> timing(const std::string& id);

  // --- Writes (notes, speaker names, word-boosting list; the lifecycle below too) ---

  // Every write below refuses a read-only store first with unavailable "Conversation memory is
  // read-only.", then (except startConversation and finishConversation, single statements) runs
  // as one "BEGIN IMMEDIATE" transaction that is rolled back whole on any failure. SQLite
  // failures follow the result-code rule (busy or locked: databaseBusy). Revisioned lists (agent
  // notes, speaker names, the word-boosting list) are trimmed, blank entries dropped and
  // case-insensitive duplicates dropped keeping the first; an unchanged list writes no revision.
  // `client` is the author recorded with a change (none before the client introduced itself).

  // The conversation's current agent notes, in any status. Throws conversationNotFound,
  // unavailable "Conversation memory returned invalid agent notes.".
  std::vector<AgentNote> agentNotes(const std::string& id);
  // Replaces the notes with `notes`. A draft without id takes the id of a current note with the
  // same text, else a new "n<k>" id; a kept note keeps its creation time and client (taking
  // `client` when it had none). Returns the revision written, or the latest revision (0 when
  // none) when the list did not change. Throws conversationNotFound; invalidArguments notStopped
  // (recording, finalizing), badNoteID, duplicateNoteID.
  std::int64_t setAgentNotes(const std::string& id, const std::vector<AgentNoteDraft>& notes,
                             const std::optional<std::string>& client);
  // The current notes followed by one draft per text with `kind`; texts equal to an existing
  // note regardless of case are dropped. Returns and throws as setAgentNotes.
  std::int64_t addAgentNotes(const std::string& id, const std::vector<std::string>& notes,
                             std::optional<AgentNoteKind> kind, const std::optional<std::string>& client);
  // The current notes without those whose id is given (compared exactly; a repeated id is
  // harmless). Throws as setAgentNotes, and invalidArguments unknownNoteID for the first given
  // id that no note has.
  std::int64_t removeAgentNotes(const std::string& id, const std::vector<std::string>& noteIDs,
                                const std::optional<std::string>& client);
  // A page of note revisions, newest first, below `beforeRevision` when given. Throws
  // conversationNotFound (first), invalidArguments outOfRange "limit must be between 1 and 100."
  // / "before_revision must be positive.", unavailable for an unreadable stored list.
  AgentNoteHistory agentNoteRevisions(const std::string& id, std::int64_t limit,
                                      std::optional<std::int64_t> beforeRevision);

  // Replaces the speaker names of a stopped conversation and returns the normalised list (also
  // when nothing changed). Throws conversationNotFound; invalidArguments notStopped.
  std::vector<std::string> setSpeakerNames(const std::string& id, const std::vector<std::string>& speakerNames,
                                           const std::optional<std::string>& client);
  // As agentNoteRevisions, for speaker names. A stored list that cannot be read throws
  // unavailable "Conversation memory returned invalid revision history.".
  SpeakerNameHistory speakerNameRevisions(const std::string& id, std::int64_t limit,
                                          std::optional<std::int64_t> beforeRevision);
  // The global word-boosting list as stored; empty when never saved. Throws unavailable
  // "Conversation memory returned invalid boosted words.".
  std::vector<std::string> boostedPhrases();
  // Replaces the global word-boosting list; a change adds one revision of the one global history.
  void setBoostedPhrases(const std::vector<std::string>& phrases, const std::optional<std::string>& client);
  // As agentNoteRevisions, for the global list (limit checked before the bound).
  BoostedPhraseHistory boostedPhraseRevisions(std::int64_t limit, std::optional<std::int64_t> beforeRevision);

  // --- Recording lifecycle (desktop app only) ---
  // Times are milliseconds since 1970, stored rounded.
  //
  // Creates a `recording` conversation. Throws invalidArguments lifecycle "Conversation identity
  // and audio source are required."; unavailable "Conversation memory rejected an invalid state
  // transition." for an existing id.
  void startConversation(const std::string& id, TimePoint startedAt, const std::string& audioSourceMode,
                         const std::vector<std::string>& boostedWords);
  // Deletes a recording that has neither body nor live lines. Throws conversationNotFound;
  // invalidArguments lifecycle "Only an empty recording conversation can be discarded.".
  void discardEmptyRecording(const std::string& id);
  // Appends live lines to a recording (one body revision per call); ignored for any other status
  // and a no-op for an empty list (even for a missing conversation). Throws conversationNotFound.
  void appendLiveLines(const std::string& id, const std::vector<std::string>& pieces, TimePoint at);
  // Stops a recording: saves `livePieces`, sets the end time, status `finalizing` and the body
  // (`body`, else the live transcript, else the stored body), and indexes it. Throws
  // conversationNotFound; invalidArguments lifecycle "Only a recording conversation can stop." /
  // "A conversation cannot end before it starts.".
  void markFinalizing(const std::string& id, TimePoint endedAt, const std::string& body,
                      const std::vector<std::string>& livePieces);
  // Replaces the body of a finalizing conversation (an empty body never replaces a non-empty
  // one) and returns the new body revision. Throws conversationNotFound; invalidArguments
  // lifecycle "The conversation is not finalizing.".
  std::int64_t writeFinalBody(const std::string& id, const std::string& body, TimePoint at);
  // Marks a finalizing conversation `ready`, or `degraded` with `failureCode`; any other status
  // is left unchanged. Throws conversationNotFound.
  void finishConversation(const std::string& id, const std::optional<std::string>& failureCode, TimePoint at);
  // Saves the speaker counts, manual notes and manual typos (not the speaker names) of a
  // finalizing conversation. Throws conversationNotFound; invalidArguments lifecycle "Meeting
  // metadata can only be saved while a conversation is finalizing.".
  void writeMeetingMetadata(const std::string& id, const ConversationMeetingMetadata& metadata);
  // Marks every recording or finalizing conversation `interrupted` (a recording's live lines
  // become its body and are indexed), except rows whose end would lie before their start.
  // Returns how many were marked.
  std::int64_t recoverInterrupted(TimePoint at);

  // --- Seams for tests, benchmarks and the store's own files ---
  // Not operations of the store: internals that tests and benchmarks reach directly and the
  // store's own files share. Server and tool code calls none of them.

  // TEST SEAM: the store's connection, for tests and benchmarks that set up or inspect rows
  // directly. No server or tool code calls it; the store's own files use connection_.
  SQLiteConnection& connection() { return *connection_; }

  // Replaces the conversation's annotation rows of kind 'note' and 'typo' (ordinals from 0;
  // 'speaker' rows stay). Texts are stored unchanged. Run it inside the caller's write
  // transaction: the first failing statement throws and the caller rolls everything back.
  void writeNoteAndTypoAnnotations(std::int64_t rowID, const std::vector<std::string>& notes,
                                   const std::vector<std::string>& typos);

  // Schema bookkeeping on this store's connection (the open uses it; tests check it).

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

  // Pure helpers (no database; thread-safe).

  // The trimmed, de-duplicated drafts (ids and kinds untouched, never validated here).
  static std::vector<AgentNoteDraft> normalizedAgentNotes(const std::vector<AgentNoteDraft>& drafts);
  // Trimmed texts, blanks dropped, case-insensitive duplicates dropped keeping the first.
  static std::vector<std::string> normalizedList(const std::vector<std::string>& texts);

  // The unescaped file name of the first `attachment` element for `attachmentID` in `transcript`,
  // matched literally; nothing when there is none.
  static std::optional<std::string> attachmentFilename(std::string_view attachmentID, std::string_view transcript);

 private:
  ConversationStore(std::filesystem::path databaseURL, bool readOnly, std::string databaseKey);

  // Fixed when the store is opened.
  std::filesystem::path databaseURL_;
  std::unique_ptr<SQLiteConnection> connection_;
  bool readOnly_;
  std::string databaseKey_;

  // --- Opening and migrating ---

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

  // --- Reads: the one-row snapshot and the page rows ---

  // Reads one conversation row (see fetchStoredRow) inside "SAVEPOINT read_snapshot", so that the
  // row and, while recording, its live lines come from one state of the database.
  StoredRow readSnapshot(std::string_view conversationID, bool includeLive);
  // Reads the row with the id. With `includeLive`, a recording conversation's saved live lines
  // replace its body. Throws conversationNotFound for no row or a required column that is missing,
  // NULL, of another type or an unknown status; unavailable for unreadable boosted words or notes.
  // Call it only through readSnapshot.
  StoredRow fetchStoredRow(std::string_view conversationID, bool includeLive);
  // The conversation's saved live lines joined in order; nothing when it has none.
  std::optional<std::string> liveTranscript(std::int64_t rowID);
  // One query for all the rows of a page; an empty map without touching the database.
  PageAnnotations annotationsByRow(const std::vector<std::int64_t>& rowIDs);
  // One listed or searched row as metadata. Throws unavailable "Conversation memory returned an
  // invalid record." (or the codecs' sentences).
  static ConversationMetadata metadataFromRow(const SQLiteRow& row, const RowAnnotations* annotations);
  // Nothing when neither speaker count is known and there is no annotation. Never throws.
  static std::optional<ConversationMeetingMetadata> meetingMetadataFromRow(const SQLiteRow& row,
                                                                           const RowAnnotations* annotations);
  static ConversationSearchMatch searchMatchFromRow(const SQLiteRow& row, const QueryWords& words,
                                                    const PageAnnotations& annotations);

  // --- Full-text upkeep ---
  // An entry can only be removed with exactly the values it was indexed with, so every writer
  // that changes an indexed body or note list unindexes with the old values, writes, and indexes
  // the new ones in one transaction. Both do nothing for an empty body with no notes; unindexing
  // a row that has no entry does nothing.
  void indexConversation(std::int64_t rowID, const std::string& body, const std::vector<AgentNote>& notes);
  void unindexConversation(std::int64_t rowID, const std::string& body, const std::vector<AgentNote>& notes);
  // The same with the notes given as their texts' JSON list, as `agent_notes_json` stores it.
  void indexConversation(std::int64_t rowID, const std::string& body, const std::string& notesTextsJSON);
  void unindexConversation(std::int64_t rowID, const std::string& body, const std::string& notesTextsJSON);

  // --- Agent notes, speaker names, live lines ---

  // Agent-note writes: `transform` turns the current notes into the drafts of the new list (and
  // may refuse).
  using AgentNoteTransform = std::function<std::vector<AgentNoteDraft>(const std::vector<AgentNote>&)>;
  std::int64_t updateAgentNotes(const std::string& id, const AgentNoteTransform& transform,
                                const std::optional<std::string>& client);
  std::int64_t writeAgentNotes(const std::string& id, const AgentNoteTransform& transform,
                               const std::optional<std::string>& client);
  struct MergedAgentNotes {
    std::vector<AgentNote> notes;
    std::int64_t nextNoteID;
  };
  // The new note list from normalised drafts: ids checked, matched by text or generated.
  static MergedAgentNotes mergeAgentNotes(const std::vector<AgentNote>& current, std::int64_t nextNoteID,
                                          const std::vector<AgentNoteDraft>& drafts, std::int64_t nowMS,
                                          const std::optional<std::string>& client);
  // Throws invalidArguments badNoteID unless `id` is 1 to 64 letters, marks, numbers, "-" or "_".
  static void validateNoteID(std::string_view id);
  // Speaker-name annotation rows of a conversation, in ordinal order.
  std::vector<std::string> speakerNames(std::int64_t rowID);
  // Inserts live lines after the last saved one; returns their total length in scalars.
  std::int64_t insertLiveLines(std::int64_t rowID, const std::vector<std::string>& lines);
  // The stored body revision; conversationNotFound when there is no row or no integer.
  std::int64_t bodyRevision(const std::string& id);
};

}  // namespace tavro::memory
