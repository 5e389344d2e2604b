/*
 * Holds one sample memory home for the benchmarks. The constructor fixes an absolute directory,
 * and activate() exports HOME and XDG variables, opens a reader and a writer store, and on first
 * activation computes the fixtures that later benchmarks replay. Those fixtures are a deep list
 * cursor, search counts and third-page cursors, the long-conversation anchor, the note
 * conversation's original state and one attachment. The static active_ records which home has open
 * stores. The long conversation must already be in the database before first activation, or
 * prepareFixtures throws.
 */
#include "bench/BenchmarkHome.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#include "bench/SampleText.h"
#include "memory/ConversationCursor.h"
#include "memory/SearchText.h"
#include "platform/TimeFormat.h"

namespace tavro::bench {

using memory::ConversationCursor;
using memory::ConversationCursorKind;
using memory::ConversationStore;

// The home whose stores are open; null before any activation and after the active home is
// destroyed.
BenchmarkHome* BenchmarkHome::active_ = nullptr;

namespace {

// The long transcript grows chunk by chunk until it holds at least this many bytes (1 MiB).
constexpr std::size_t kLongTranscriptBytes = 1 << 20;

// The overwrite flag 1 replaces any value the variable already has; failure throws.
void setVariable(const char* name, const std::filesystem::path& value) {
  if (::setenv(name, value.c_str(), 1) != 0) throw std::runtime_error(std::string("cannot set ") + name);
}

// Throws when the column is absent or not an integer (for example NULL), so a broken fixture query
// stops the run.
std::int64_t integerOf(const memory::SQLiteRow& row, const std::string& column) {
  const auto it = row.find(column);
  if (it == row.end() || !it->second.asInteger()) throw std::runtime_error("benchmark query lacks " + column);
  return *it->second.asInteger();
}

std::string textOf(const memory::SQLiteRow& row, const std::string& column) {
  const auto it = row.find(column);
  if (it == row.end() || it->second.asText() == nullptr) throw std::runtime_error("benchmark query lacks " + column);
  return *it->second.asText();
}

}  // namespace

// Made absolute so the exported variables keep pointing at the home if the working directory
// changes.
BenchmarkHome::BenchmarkHome(std::string label, std::filesystem::path directory)
    : label_(std::move(label)), directory_(std::filesystem::absolute(std::move(directory))) {}

// Clears active_ only for the active home, so activate never calls closeStores on a destroyed
// object.
BenchmarkHome::~BenchmarkHome() {
  if (active_ == this) active_ = nullptr;
}

void BenchmarkHome::exportEnvironment() const {
  setVariable("HOME", directory_);
  setVariable("XDG_DATA_HOME", directory_ / "share");
  setVariable("XDG_STATE_HOME", directory_ / "state");
  setVariable("XDG_CONFIG_HOME", directory_ / "config");
  setVariable("TAVRO_DIAGNOSTICS_DIR", directory_ / "logs");
}

// file_size with an error_code returns uintmax_t(-1) on failure, so a missing database reads as 0.
// Only conversations.sqlite3 itself is counted.
std::uintmax_t BenchmarkHome::databaseBytes() const {
  std::error_code ignored;
  const std::filesystem::path database = directory_ / "share" / "Tavro" / "conversations.sqlite3";
  const std::uintmax_t main = std::filesystem::file_size(database, ignored);
  return main == static_cast<std::uintmax_t>(-1) ? 0 : main;
}

void BenchmarkHome::addLongConversation() const {
  exportEnvironment();
  auto store = ConversationStore::open(std::nullopt, false);
  // When the store already reports the long conversation, nothing is added, so repeated
  // preparation keeps a single copy.
  if (store->timing(kLongConversationID)) return;

  // A fixed seed, so the generator yields the same sequence on every run.
  std::mt19937_64 random(1);
  SampleText text("en", random);
  std::string body;
  while (body.size() < kLongTranscriptBytes) body += text.transcript(2000) + "\n";
  // A couple of hours ago, so it sits among the recent calls the way a long meeting would.
  const memory::TimePoint startedAt = std::round(platform::nowMilliseconds() - 3 * 3'600'000.0);
  // The call lasts two hours and is finished 5 s after it ends. For example, now = 10 000 000 000
  // ms gives a start of 9 989 200 000 and an end of 9 996 400 000.
  const memory::TimePoint endedAt = startedAt + 2 * 3'600'000.0;
  store->startConversation(kLongConversationID, startedAt, "microphone_and_system_audio", {"Tavro"});
  store->markFinalizing(kLongConversationID, endedAt, body, {});
  store->finishConversation(kLongConversationID, std::nullopt, endedAt + 5'000);
  // A truncating checkpoint moves the write-ahead log into the main file, so databaseBytes sees
  // the new conversation.
  store->connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
}

BenchmarkHome& BenchmarkHome::activate(BenchmarkHome& home) {
  if (active_ != &home) {
    if (active_ != nullptr) active_->closeStores();
    active_ = &home;
  }
  // Exported on every call, even for the already active home, because addLongConversation on
  // another home may have repointed the environment.
  home.exportEnvironment();
  // Opened only after the export, so the stores resolve their database under this home.
  if (!home.reader_) home.reader_ = ConversationStore::open(std::nullopt, true);
  if (!home.writer_) home.writer_ = ConversationStore::open(std::nullopt, false);
  // prepared_ is set only after prepareFixtures returns, so a throw leaves it false and the next
  // activation retries.
  if (!home.prepared_) {
    home.prepareFixtures();
    home.prepared_ = true;
  }
  return home;
}

void BenchmarkHome::closeStores() {
  reader_.reset();
  writer_.reset();
}

void BenchmarkHome::prepareFixtures() {
  memory::SQLiteConnection& connection = reader_->connection();
  conversationCount_ = integerOf(
      connection.query("SELECT count(*) AS n FROM conversations WHERE body_char_count > 0").front(), "n");

  // Follow the cursors the way a client paging through everything would.
  const std::int64_t targetPage = std::max<std::int64_t>(1, conversationCount_ * 9 / 10 / kPageLimit);
  std::optional<std::string> cursor;
  std::int64_t page = 0;
  do {
    auto result = cursor ? reader_->listConversations(kPageLimit, std::nullopt, std::nullopt, std::nullopt,
                                                      std::nullopt, std::nullopt, cursor)
                         : reader_->listConversations(kPageLimit, std::nullopt, std::nullopt, std::nullopt,
                                                      std::nullopt, std::nullopt, std::nullopt);
    // The walk stops early at the last page and keeps the last cursor it saw.
    if (!result.nextCursor) break;
    cursor = result.nextCursor;
    ++page;
  } while (page < targetPage);
  if (!cursor) throw std::runtime_error("the sample database has a single list page");
  deepListCursor_ = *cursor;
  // A cursor obtained after n pages opens page n + 1.
  deepListPage_ = page + 1;

  // Each query's exact match count comes straight from the FTS table through
  // memory::matchExpression over its search words.
  for (const char* query : {kCommonQuery, kRareQuery, kThreeWordQuery, kMostFrequentWord}) {
    searchMatches_[query] = integerOf(
        connection
            .query("SELECT count(*) AS n FROM conversation_fts WHERE conversation_fts MATCH ?",
                   {memory::matchExpression(memory::searchWords(query))})
            .front(),
        "n");
    std::optional<std::string> next;
    // After two pages, next holds the third page's cursor. It stays nullopt when the query has
    // fewer pages, and nullopt is what gets stored.
    for (int pages = 0; pages < 2; ++pages) {
      auto result = reader_->searchConversations(query, kPageLimit, std::nullopt, std::nullopt, next);
      next = result.nextCursor;
      if (!next) break;
    }
    searchThirdPage_[query] = next;
  }

  const auto longRows = connection.query(
      "SELECT body_char_count, body_revision FROM conversations WHERE id = ?", {kLongConversationID});
  if (longRows.empty()) throw std::runtime_error("the long conversation is missing; run bench/run to prepare the data");
  longCharacters_ = integerOf(longRows.front(), "body_char_count");
  ConversationCursor anchor{.kind = ConversationCursorKind::anchor};
  anchor.conversationID = kLongConversationID;
  anchor.bodyRevision = integerOf(longRows.front(), "body_revision");
  // The anchor spans characters [n/2, n/2+5) and is bound to the current body_revision. For
  // example, 1 000 000 characters give 500000 to 500005.
  anchor.matchStart = longCharacters_ / 2;
  anchor.matchEnd = longCharacters_ / 2 + 5;
  longAnchor_ = anchor.encoded();

  // Picks the most recently started ready conversation that has notes and a body of 15000 to 40000
  // characters.
  const auto noteRows = connection.query(
      "SELECT id FROM conversations WHERE status = 'ready' AND agent_notes_json != '[]' AND body_char_count "
      "BETWEEN 15000 AND 40000 ORDER BY started_at_ms DESC LIMIT 1");
  if (noteRows.empty()) throw std::runtime_error("the sample database has no annotated ordinary conversation");
  noteConversationID_ = textOf(noteRows.front(), "id");
  // These originals are the baseline restoreAnnotations returns to.
  originalNotes_ = reader_->agentNotes(noteConversationID_);
  for (const auto& note : originalNotes_) originalNoteIDs_.push_back(note.id);
  originalSpeakerNames_ = reader_->speakerNameRevisions(noteConversationID_, 1, std::nullopt).currentSpeakerNames;
  originalPhrases_ = reader_->boostedPhrases();

  // The first sealed attachment file, by name: Attachments/<conversation id>/<attachment id>.<ext>.
  const std::filesystem::path attachments = reader_->databaseURL().parent_path() / "Attachments";
  std::error_code error;
  std::vector<std::filesystem::path> files;
  // Any error ends the walk quietly: a missing Attachments folder leaves both attachment ids
  // empty.
  for (std::filesystem::recursive_directory_iterator it(attachments, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) files.push_back(it->path());
  }
  // Sorting makes the chosen file the same on every run; the parent folder's name is the
  // conversation id and the file stem is the attachment id.
  std::sort(files.begin(), files.end());
  if (!files.empty()) {
    attachmentConversationID_ = files.front().parent_path().filename().string();
    attachmentID_ = files.front().stem().string();
  }
}

std::optional<std::string> BenchmarkHome::searchThirdPageCursor(const std::string& query) const {
  const auto it = searchThirdPage_.find(query);
  // An unprepared query gives nullopt, just as a query with fewer than three pages does.
  return it == searchThirdPage_.end() ? std::nullopt : it->second;
}

std::int64_t BenchmarkHome::searchMatches(const std::string& query) const {
  const auto it = searchMatches_.find(query);
  return it == searchMatches_.end() ? 0 : it->second;
}

// Notes are compared by id only: notes added since activation are removed, and the originals are
// left as they are.
void BenchmarkHome::restoreAnnotations() {
  memory::ConversationStore* writer = writer_.get();
  std::vector<std::string> added;
  for (const auto& note : writer->agentNotes(noteConversationID_)) {
    if (std::find(originalNoteIDs_.begin(), originalNoteIDs_.end(), note.id) == originalNoteIDs_.end()) {
      added.push_back(note.id);
    }
  }
  if (!added.empty()) writer->removeAgentNotes(noteConversationID_, added, "tavro-bench");
  // Speaker names are rewritten only when they differ, while the boosted phrases are always set
  // back.
  if (writer->speakerNameRevisions(noteConversationID_, 1, std::nullopt).currentSpeakerNames != originalSpeakerNames_) {
    writer->setSpeakerNames(noteConversationID_, originalSpeakerNames_, "tavro-bench");
  }
  writer->setBoostedPhrases(originalPhrases_, "tavro-bench");
}

}  // namespace tavro::bench
