// Search terms and hit finding, checked against what the full-text index matches. One real
// encrypted store in a temporary home holds one finalizing conversation whose transcript each
// input replaces; then the input's query is searched. The first byte picks the query:
//  - odd: the transcript itself (NFC), which must find itself unless its query has no word;
//  - even: the bytes before the first NUL, with the transcript after it.
// Whenever the index matches, hit finding must find the hit in the transcript (there are no
// agent notes to hold it instead), and the anchor must open the transcript there. And word by
// word: each query word the index matches in the transcript on its own is a term that hit
// finding finds there.
//
// A transcript that is not valid UTF-8 is only held to a sound anchor when it has one: the
// index's tokenizer decodes bad bytes its own lenient way ("\xC3\x81\x8C" is U+304C to it),
// while the store repairs them to U+FFFD for hit finding, anchors and context pages alike, so the
// index can match a word that the repaired text lacks. Such a match falls back to having no
// anchor, as any match without a hit in the transcript does. The desktop app stores valid UTF-8.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "memory/ConversationCursor.h"
#include "memory/ConversationStore.h"
#include "memory/SearchText.h"
#include "memory/StoreReadSupport.h"
#include "platform/UnicodeText.h"
#include "tests/support/TempHome.h"

namespace {

using tavro::fuzz::require;
using tavro::memory::ConversationStore;
using namespace tavro::memory;
using tavro::memory::ConversationStoreError;

constexpr const char* kConversationID = "fuzz-conversation";
constexpr double kStartedAt = 1'700'000'000'000;

// Built once per process: opening an encrypted store costs far more than one input.
class SearchedStore {
 public:
  SearchedStore() : store_(ConversationStore::open(std::nullopt, false)) {
    // Each input is one write; waiting for the disk each time would only slow the fuzzer.
    store_->connection().execute("PRAGMA synchronous = OFF");
    store_->startConversation(kConversationID, kStartedAt, "microphone", {});
    store_->markFinalizing(kConversationID, kStartedAt + 60'000, "seed", {});
  }

  ConversationStore& store() { return *store_; }

 private:
  tavro::test::TempHome home_;  // first: the store opens inside it and closes before it goes
  std::unique_ptr<ConversationStore> store_;
};

SearchedStore& searchedStore() {
  static SearchedStore store;
  return store;
}

void storeTranscript(ConversationStore& store, const std::string& transcript) {
  store.writeFinalBody(kConversationID, transcript, kStartedAt + 120'000);
}

bool indexMatchesAlone(ConversationStore& store, const std::string& word) {
  return !store.connection()
              .query("SELECT 1 AS found FROM conversation_fts WHERE conversation_fts MATCH ?",
                     {matchExpression({word})})
              .empty();
}

// Words beyond these are checked by the whole search only; each costs a query of the index.
constexpr std::size_t kWordsCheckedAlone = 32;

// Whether hit finding finds the terms of every query word that the index matches on its own.
// Checks on the way that the words, taken alone or joined with blanks as a search cursor keeps
// them, give the same words and terms again.
bool wordsAloneHold(ConversationStore& store, const std::string& query, const std::string& transcript) {
  const QueryWords all = queryWords(query);
  const QueryWords rejoined = queryWords(joined(all.words, " "));
  require(rejoined.words == all.words && rejoined.terms == all.terms,
          "a query's words joined with blanks give other words or terms");
  const std::u32string scalars = tavro::platform::toScalars(transcript);
  std::vector<std::string> terms;
  bool holds = true;
  for (std::size_t i = 0; i < all.words.size(); ++i) {
    const QueryWords alone = queryWords(all.words[i]);
    require(alone.words == std::vector<std::string>{all.words[i]}, "a query word alone gives other words");
    terms.insert(terms.end(), alone.terms.begin(), alone.terms.end());
    if (!holds || i >= kWordsCheckedAlone || !indexMatchesAlone(store, all.words[i])) continue;
    for (const std::string& term : alone.terms) holds = holds && matchRange(scalars, {term}).has_value();
  }
  require(terms == all.terms, "a query's words alone give other terms");
  return holds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool searchesItself = (data[0] & 1) != 0;
  const std::string_view rest = tavro::fuzz::asText(data + 1, size - 1);
  std::string query;
  std::string transcript;
  if (searchesItself) {
    transcript = tavro::platform::canonicalKey(rest);
    query = transcript;
  } else {
    const std::size_t split = rest.find('\0');
    if (split == std::string_view::npos) return 0;
    query = rest.substr(0, split);
    transcript = rest.substr(split + 1);
  }
  // The store keeps a transcript it has rather than an empty one.
  if (transcript.empty()) return 0;

  ConversationStore& store = searchedStore().store();
  storeTranscript(store, transcript);

  tavro::memory::ConversationPage<tavro::memory::ConversationSearchMatch> page;
  try {
    page = store.searchConversations(query, 50, std::nullopt, std::nullopt, std::nullopt);
  } catch (const ConversationStoreError& error) {
    require(error.reason() == tavro::memory::InvalidArgumentReason::emptyQuery, "search failed on a query");
    return 0;
  }
  require(page.items.size() <= 1 && !page.nextCursor, "search found more than the one conversation");
  require(!searchesItself || !page.items.empty(), "a transcript searched for itself is not found");
  if (!page.items.empty() && page.items.front().anchor) {
    const tavro::memory::ConversationSearchMatch& match = page.items.front();
    const auto anchor =
        tavro::memory::ConversationCursor::decode(*match.anchor, tavro::memory::ConversationCursorKind::anchor);
    const auto length = static_cast<std::int64_t>(tavro::platform::scalarCount(transcript));
    require(anchor.matchStart && anchor.matchEnd && 0 <= *anchor.matchStart &&
                *anchor.matchStart < *anchor.matchEnd && *anchor.matchEnd <= length,
            "the anchor's hit lies outside the transcript");
    const tavro::memory::ConversationContext context = store.getConversationContext(
        kConversationID, match.anchor, std::nullopt, 20'000, tavro::memory::ConversationTranscript::final);
    require(!context.context.empty(), "the anchor opens an empty page");
  }
  const bool wordsHold = wordsAloneHold(store, query, transcript);
  if (!tavro::platform::isValidUTF8(transcript)) return 0;
  require(page.items.empty() || page.items.front().anchor.has_value(),
          "the index matched, but hit finding found no hit in the transcript");
  require(wordsHold, "the index matched a query word whose term hit finding does not find");
  return 0;
}
