#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory/ConversationStore.h"

namespace tavro::bench {

// One sample memory (a home folder holding a database and its key) and what the benchmarks need
// from it: open stores and the cursors, anchors and ids they replay. Only one home is active at a
// time: activating one points HOME and XDG_* at it, so every store opened afterwards, in this
// process or in a server it starts, uses that home's database.
//
// Not thread-safe: the benchmarks run one after another on the main thread.
class BenchmarkHome {
 public:
  // The conversation every home gets beside the generated ones: a final transcript of about
  // 1 MiB, for reading a context page out of a long call.
  static constexpr const char* kLongConversationID = "B3E0C4A1-5D2F-4C7B-9E61-0000000000A1";
  // The words the searches use: one in nearly every transcript, one in a handful, and three
  // frequent words that must all occur.
  static constexpr const char* kCommonQuery = "Tavro";
  static constexpr const char* kRareQuery = "whiteboard";
  static constexpr const char* kThreeWordQuery = "budget review customer";
  // The sample text's most frequent word: in about two fifths of the transcripts, some 350 times
  // in each.
  static constexpr const char* kMostFrequentWord = "the";
  static constexpr std::int64_t kPageLimit = 50;
  static constexpr std::int64_t kContextCharacters = 12000;

  BenchmarkHome(std::string label, std::filesystem::path directory);
  ~BenchmarkHome();
  BenchmarkHome(const BenchmarkHome&) = delete;
  BenchmarkHome& operator=(const BenchmarkHome&) = delete;

  const std::string& label() const { return label_; }
  const std::filesystem::path& directory() const { return directory_; }

  // Points the environment at this home (and nowhere else). Cheap; opens nothing.
  void exportEnvironment() const;
  // Adds the long conversation when the database lacks it. Exports the environment first.
  // Throws the store's errors.
  void addLongConversation() const;

  // Makes this home the active one: the previously active home drops its stores, this one exports
  // its environment and, the first time, opens its stores and walks the pages the benchmarks
  // replay. Throws the store's errors.
  static BenchmarkHome& activate(BenchmarkHome& home);

  memory::ConversationStore& reader() { return *reader_; }
  memory::ConversationStore& writer() { return *writer_; }

  std::int64_t conversationCount() const { return conversationCount_; }
  std::uintmax_t databaseBytes() const;
  // A list cursor about nine tenths of the way down the list, and how many pages deep it is.
  const std::string& deepListCursor() const { return deepListCursor_; }
  std::int64_t deepListPage() const { return deepListPage_; }
  // The cursor of the third result page of `query`, when the query has that many pages.
  std::optional<std::string> searchThirdPageCursor(const std::string& query) const;
  // How many conversations the full-text index matches for `query` (all words required).
  std::int64_t searchMatches(const std::string& query) const;
  // An anchor on a word in the middle of the long conversation's transcript.
  const std::string& longConversationAnchor() const { return longAnchor_; }
  std::int64_t longConversationCharacters() const { return longCharacters_; }
  // A stopped conversation with agent notes and a transcript of ordinary length.
  const std::string& noteConversationID() const { return noteConversationID_; }
  const std::vector<std::string>& originalBoostedPhrases() const { return originalPhrases_; }
  // The note conversation's notes and speaker names as they were when the home was first activated.
  const std::vector<memory::AgentNote>& originalNotes() const { return originalNotes_; }
  const std::vector<std::string>& originalSpeakerNames() const { return originalSpeakerNames_; }
  // A sealed attachment of the sample data: its conversation and attachment ids (empty when the
  // sample data has none).
  const std::string& attachmentConversationID() const { return attachmentConversationID_; }
  const std::string& attachmentID() const { return attachmentID_; }

  // Puts the note conversation's notes and speaker names and the word-boosting list back as they were when the
  // home was first activated, so the benchmarks leave the cached database's current state alone
  // (only revision histories grow).
  void restoreAnnotations();

 private:
  void prepareFixtures();
  void closeStores();

  std::string label_;
  std::filesystem::path directory_;
  std::unique_ptr<memory::ConversationStore> reader_;
  std::unique_ptr<memory::ConversationStore> writer_;
  bool prepared_ = false;

  std::int64_t conversationCount_ = 0;
  std::string deepListCursor_;
  std::int64_t deepListPage_ = 0;
  std::map<std::string, std::optional<std::string>> searchThirdPage_;
  std::map<std::string, std::int64_t> searchMatches_;
  std::string longAnchor_;
  std::int64_t longCharacters_ = 0;
  std::string noteConversationID_;
  std::vector<std::string> originalNoteIDs_;
  std::vector<memory::AgentNote> originalNotes_;
  std::vector<std::string> originalSpeakerNames_;
  std::string attachmentConversationID_;
  std::string attachmentID_;
  std::vector<std::string> originalPhrases_;

  static BenchmarkHome* active_;
};

}  // namespace tavro::bench
