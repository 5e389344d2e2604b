// Search terms and hit finding, checked against what the full-text index matches. One real
// encrypted store in a temporary home holds one finalizing conversation whose transcript each
// input replaces; then the input's query is searched. The first byte picks the query:
//  - odd: the transcript itself (NFC), which must find itself unless its query has no word;
//  - even: the bytes before the first NUL, with the transcript after it.
// Whenever the index matches, hit finding must find the hit in the transcript (there are no
// agent notes to hold it instead), and the anchor must open the transcript there. And word by
// word: each query word the index matches in the transcript on its own is a term that hit
// finding finds there.

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "memory/ConversationCursor.h"
#include "memory/ConversationStore.h"
#include "memory/SearchText.h"
#include "memory/TextFolding.h"
#include "platform/UnicodeText.h"
#include "tests/support/TempHome.h"

namespace {

using tavro::fuzz::require;
using tavro::memory::ConversationStore;
using namespace tavro::memory;
using tavro::memory::ConversationStoreError;

constexpr const char* kConversationID = "fuzz-conversation";
constexpr double kStartedAt = 1'700'000'000'000;

// Two faults of search are known and left open, found here:
//  - search words and the index's tokens end at different characters. The tokenizer takes some
//    characters for parts of words where a search word ends (private use, unassigned, and all
//    that Unicode assigned after SQLite's tables: "great\U0001F979 day" is found neither by
//    "great" nor by itself), and ends tokens at marks that are part of a search word (U+0345,
//    U+FE0F, Devanagari vowel signs: "e\u0345x" is the phrase "e x" to the index, which matches
//    "e x" where hit finding looks for "ex");
//  - a transcript stored with invalid UTF-8 is read by the tokenizer with SQLite's lenient
//    decoder ("\xC3\x81\x8C" is U+304C to it) but repaired to U+FFFD for hit finding, so the
//    index can match a word that hit finding cannot find.
// Their reproducers wait in fuzz/known-failing/search_hits/, outside the replayed corpus. While
// scripts/fuzz runs (it sets TAVRO_FUZZ_TOLERATE_KNOWN_FAULTS) and the store still shows a fault,
// an input that breaks a property only through that fault is set aside, so that fuzzing gets past
// it; once the fault is fixed, the property is checked strictly again.
struct KnownFaults {
  bool indexGluesWordsAtNonLetters = false;
  bool indexSplitsWordsAtMarks = false;
  bool invalidUTF8ReadApart = false;
};

KnownFaults probeKnownFaults(ConversationStore& store);

// Built once per process: opening an encrypted store costs far more than one input.
class SearchedStore {
 public:
  SearchedStore() : store_(ConversationStore::open(std::nullopt, false)) {
    // Each input is one write; waiting for the disk each time would only slow the fuzzer.
    store_->connection().execute("PRAGMA synchronous = OFF");
    store_->startConversation(kConversationID, kStartedAt, "microphone", {});
    store_->markFinalizing(kConversationID, kStartedAt + 60'000, "seed", {});
    if (std::getenv("TAVRO_FUZZ_TOLERATE_KNOWN_FAULTS") != nullptr) known_ = probeKnownFaults(*store_);
  }

  ConversationStore& store() { return *store_; }
  const KnownFaults& knownFaults() const { return known_; }

 private:
  tavro::test::TempHome home_;  // first: the store opens inside it and closes before it goes
  std::unique_ptr<ConversationStore> store_;
  KnownFaults known_;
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

bool findsItself(ConversationStore& store, const std::string& text) {
  storeTranscript(store, text);
  return !store.searchConversations(text, 50, std::nullopt, std::nullopt, std::nullopt).items.empty();
}

KnownFaults probeKnownFaults(ConversationStore& store) {
  KnownFaults known;
  known.indexGluesWordsAtNonLetters = !findsItself(store, "great\U0001F979 day");
  storeTranscript(store, "e x");
  known.indexSplitsWordsAtMarks =
      indexMatchesAlone(store, "e\u0345x") &&
      !matchRange(tavro::platform::toScalars("e x"), searchTerms("e\u0345x"));
  const std::string leniently = "\xC3\x81\x8C";  // U+304C to SQLite, U+00C1 U+FFFD repaired
  storeTranscript(store, leniently);
  known.invalidUTF8ReadApart =
      indexMatchesAlone(store, "\u304C") &&
      !matchRange(tavro::platform::toScalars(leniently), searchTerms("\u304C"));
  return known;
}

// Whether a known fault explains a broken property. These store probe transcripts, so they run
// only once a property has broken, after which the input is done with.
// Whether the index ends a token at `scalar` between two letters.
bool indexSplitsAt(ConversationStore& store, char32_t scalar) {
  storeTranscript(store, "a" + tavro::platform::fromScalars(std::u32string(1, scalar)) + "b");
  return indexMatchesAlone(store, "a");
}

// `text` holds a character at which search words end but the index's tokens go on, or (with
// `letters`) one that is part of a search word but ends the index's tokens.
bool showsBoundaryDifference(ConversationStore& store, const std::string& text, bool letters) {
  std::set<char32_t> tried;
  for (const char32_t scalar : tavro::platform::toScalars(text)) {
    if (tavro::memory::isSearchAlphanumeric(tavro::memory::searchFolded(scalar)) != letters ||
        !tried.insert(scalar).second) {
      continue;
    }
    if (indexSplitsAt(store, scalar) == letters) return true;
  }
  return false;
}

// Words beyond these are checked by the whole search only; each costs a query of the index.
constexpr std::size_t kWordsCheckedAlone = 32;

// Whether hit finding finds the term of every query word that the index matches on its own.
bool wordsAloneHold(ConversationStore& store, const std::string& query, const std::string& transcript) {
  const std::vector<std::string> words = searchWords(query);
  const std::vector<std::string> terms = searchTerms(query);
  require(words.size() == terms.size(), "a query's words and terms do not pair up");
  const std::u32string scalars = tavro::platform::toScalars(transcript);
  for (std::size_t i = 0; i < words.size() && i < kWordsCheckedAlone; ++i) {
    if (indexMatchesAlone(store, words[i]) && !matchRange(scalars, {terms[i]})) return false;
  }
  return true;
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

  SearchedStore& searched = searchedStore();
  ConversationStore& store = searched.store();
  const KnownFaults& known = searched.knownFaults();
  storeTranscript(store, transcript);

  tavro::memory::ConversationPage<tavro::memory::ConversationSearchMatch> page;
  try {
    page = store.searchConversations(query, 50, std::nullopt, std::nullopt, std::nullopt);
  } catch (const ConversationStoreError& error) {
    require(error.reason() == tavro::memory::InvalidArgumentReason::emptyQuery, "search failed on a query");
    return 0;
  }
  require(page.items.size() <= 1 && !page.nextCursor, "search found more than the one conversation");
  if (searchesItself && page.items.empty()) {
    if (known.indexGluesWordsAtNonLetters && showsBoundaryDifference(store, transcript, false)) return 0;
    tavro::fuzz::fail("a transcript searched for itself is not found");
  }
  if (known.invalidUTF8ReadApart && !tavro::platform::isValidUTF8(transcript)) return 0;
  const bool wordsHold = wordsAloneHold(store, query, transcript);
  const bool anchored = page.items.empty() || page.items.front().anchor.has_value();
  if (anchored && !page.items.empty()) {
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
  if (wordsHold && anchored) return 0;
  // Probing stores other transcripts, so it comes after every check of this one.
  if (known.indexSplitsWordsAtMarks && showsBoundaryDifference(store, query, true)) return 0;
  tavro::fuzz::fail(wordsHold ? "the index matched, but hit finding found no hit in the transcript"
                              : "the index matched a query word whose term hit finding does not find");
  return 0;
}
