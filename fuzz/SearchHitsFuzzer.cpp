// Search terms and hit finding, checked against what the full-text index matches. One real
// encrypted store in a temporary home holds one finalizing conversation whose transcript each
// input replaces; then the input's query is searched. The first byte picks the query:
//  - odd: the transcript itself (NFC), which must find itself unless its query has no word;
//  - even: the bytes before the first NUL, with the transcript after it.
// A query of more words or terms than a search takes must be refused as out of range; its first
// words within the bounds are then searched instead.
// Whenever the index matches, hit finding must find the hit in the transcript (there are no
// agent notes to hold it instead), and the anchor must open the transcript there. And word by
// word: the anchored range must cover a place where each query word that the index matches in
// the transcript on its own stands whole, found from the index's own tokens of the transcript:
// consecutive tokens holding the word's terms, the first ending its token, the middle ones whole,
// the last starting its token (a word of one term anywhere inside a token).
//
// A transcript that is not valid UTF-8 is only held to a sound anchor when it has one: the
// index's tokenizer decodes bad bytes its own lenient way ("\xC3\x81\x8C" is U+304C to it),
// while the store repairs them to U+FFFD for hit finding, anchors and context pages alike, so the
// index can match a word that the repaired text lacks. Such a match falls back to having no
// anchor, as any match without a hit in the transcript does. The desktop app stores valid UTF-8.

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "memory/ConversationCursor.h"
#include "memory/ConversationStore.h"
#include "memory/SearchText.h"
#include "memory/IndexTokenizer.h"
#include "memory/StoreReadSupport.h"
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

// A token of the transcript: where it lies in scalars, and its text folded as hit finding folds.
struct FoldedToken {
  std::size_t start;
  std::u32string scalars;
  std::unique_ptr<SearchFoldedText> folded;  // views `scalars`
};

// The index's tokens of a valid UTF-8 transcript. A deque, so that each token's folded text keeps
// viewing its own scalars.
std::deque<FoldedToken> foldedTokens(const std::string& transcript) {
  std::deque<FoldedToken> tokens;
  std::size_t scalarsBefore = 0;
  std::size_t counted = 0;
  for (const TokenSpan& span : indexTokens(transcript)) {
    for (; counted < span.start; ++counted) {
      if ((static_cast<unsigned char>(transcript[counted]) & 0xC0) != 0x80) ++scalarsBefore;
    }
    FoldedToken token{scalarsBefore, tavro::platform::toScalars(transcript.substr(span.start, span.end - span.start)),
                      nullptr};
    tokens.push_back(std::move(token));
    tokens.back().folded = std::make_unique<SearchFoldedText>(tokens.back().scalars);
    tokens.back().folded->foldAll();
  }
  return tokens;
}

// The scalar ranges where the word of `terms` stands whole among `tokens`.
std::vector<MatchRange> wholeOccurrences(const std::deque<FoldedToken>& tokens, const std::vector<std::string>& terms) {
  std::vector<std::u32string> parts;
  for (const std::string& term : terms) {
    const std::u32string scalars = tavro::platform::toScalars(term);
    SearchFoldedText folded(scalars);
    folded.foldAll();
    if (!folded.folded().empty()) parts.push_back(folded.folded());
  }
  std::vector<MatchRange> found;
  if (parts.empty()) return found;
  const auto range = [](const FoldedToken& first, std::size_t from, const FoldedToken& last, std::size_t to) {
    return MatchRange{static_cast<std::int64_t>(first.start + first.folded->sourceStart(from)),
                      static_cast<std::int64_t>(last.start + last.folded->sourceEnd(to))};
  };
  for (std::size_t j = 0; j + parts.size() <= tokens.size(); ++j) {
    const std::u32string& head = tokens[j].folded->folded();
    if (parts.size() == 1) {
      for (std::size_t at = head.find(parts[0]); at != std::u32string::npos; at = head.find(parts[0], at + 1)) {
        found.push_back(range(tokens[j], at, tokens[j], at + parts[0].size()));
      }
      continue;
    }
    if (!head.ends_with(parts.front())) continue;
    bool whole = true;
    for (std::size_t m = 1; whole && m + 1 < parts.size(); ++m) whole = tokens[j + m].folded->folded() == parts[m];
    const FoldedToken& last = tokens[j + parts.size() - 1];
    if (!whole || !last.folded->folded().starts_with(parts.back())) continue;
    found.push_back(range(tokens[j], head.size() - parts.front().size(), last, parts.back().size()));
  }
  return found;
}

// Whether `hit` covers a place where each query word that the index matches on its own stands
// whole in the transcript (valid UTF-8). A word whose every place our folding misses (it folds a
// few characters apart that the index folds alike) asks nothing. Checks on the way that the words,
// taken alone or joined with blanks as a search cursor keeps them, give the same words and terms
// again.
bool wordsCovered(ConversationStore& store, const std::string& query, const std::string& transcript,
                  const std::optional<MatchRange>& hit) {
  const QueryWords all = queryWords(query);
  const QueryWords rejoined = queryWords(joined(all.words, " "));
  require(rejoined.words == all.words && rejoined.terms == all.terms && rejoined.phrases == all.phrases,
          "a query's words joined with blanks give other words or terms");
  require(all.phrases.size() == all.words.size(), "a query word without its terms");
  const bool checked = hit && tavro::platform::isValidUTF8(transcript);
  const std::deque<FoldedToken> tokens = checked ? foldedTokens(transcript) : std::deque<FoldedToken>();
  std::vector<std::string> terms;
  bool covered = true;
  for (std::size_t i = 0; i < all.words.size(); ++i) {
    const QueryWords alone = queryWords(all.words[i]);
    require(alone.words == std::vector<std::string>{all.words[i]} && alone.phrases.size() == 1 &&
                alone.phrases[0] == all.phrases[i],
            "a query word alone gives other words");
    terms.insert(terms.end(), alone.terms.begin(), alone.terms.end());
    if (!checked || !covered || i >= kWordsCheckedAlone || !indexMatchesAlone(store, all.words[i])) continue;
    const std::vector<MatchRange> places = wholeOccurrences(tokens, all.phrases[i]);
    if (places.empty()) continue;
    covered = std::any_of(places.begin(), places.end(), [&](const MatchRange& place) {
      return hit->start <= place.start && place.end <= hit->end;
    });
  }
  require(terms == all.terms, "a query's words alone give other terms");
  return covered;
}

// The query's first words, as many as a search takes, joined with blanks as a search cursor keeps
// them; empty when even the first word holds too many terms.
std::string withinBounds(const QueryWords& words) {
  std::vector<std::string> kept;
  std::size_t terms = 0;
  for (std::size_t i = 0; i < words.words.size() && kept.size() < ConversationStore::kSearchWordBound; ++i) {
    terms += words.phrases[i].size();
    if (terms > ConversationStore::kSearchTermBound) break;
    kept.push_back(words.words[i]);
  }
  return joined(kept, " ");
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

  const auto search = [&](const std::string& text) {
    return store.searchConversations(text, 50, std::nullopt, std::nullopt, std::nullopt);
  };
  tavro::memory::ConversationPage<tavro::memory::ConversationSearchMatch> page;
  try {
    page = search(query);
  } catch (const ConversationStoreError& error) {
    const QueryWords words = queryWords(query);
    if (error.reason() == tavro::memory::InvalidArgumentReason::emptyQuery) {
      require(words.terms.empty(), "a query with words is refused as empty");
      return 0;
    }
    require(error.reason() == tavro::memory::InvalidArgumentReason::outOfRange &&
                (words.words.size() > ConversationStore::kSearchWordBound ||
                 words.terms.size() > ConversationStore::kSearchTermBound),
            "search failed on a query within its bounds");
    query = withinBounds(words);
    if (query.empty()) return 0;
    page = search(query);
  }
  require(page.items.size() <= 1 && !page.nextCursor, "search found more than the one conversation");
  require(!searchesItself || !page.items.empty(), "a transcript searched for itself is not found");
  std::optional<MatchRange> hit;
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
    hit = MatchRange{*anchor.matchStart, *anchor.matchEnd};
  }
  const bool wordsHold = wordsCovered(store, query, transcript, hit);
  if (!tavro::platform::isValidUTF8(transcript)) return 0;
  require(page.items.empty() || page.items.front().anchor.has_value(),
          "the index matched, but hit finding found no hit in the transcript");
  require(wordsHold, "the hit does not cover a query word where it stands whole and the index matches it");
  return 0;
}
