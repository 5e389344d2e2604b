// Search terms and hit finding, checked against what the full-text index matches. One real
// encrypted store in a temporary home holds one finalizing conversation whose transcript each
// input replaces; then the input's query is searched. The first byte picks the query:
//  - odd: the transcript itself (NFC), which must find itself unless its query has no word;
//  - even: the bytes before the first NUL, with the transcript after it.
// With its top bit set the first byte also dresses the input (see Dressing): the bytes 01 to 07
// of both query and transcript may stand for combining marks, some of which split the index's
// tokens, and filler may pad the transcript past the 16 KiB that search reads first, before,
// between or after its words.
// A query of more words or terms than a search takes must be refused as out of range; its first
// words within the bounds are then searched instead.
// Whenever the index matches, hit finding must find the hit in the transcript (there are no
// agent notes to hold it instead), and the anchor must open the transcript there. The hit must
// run exactly from where the first query word first stands to where the last one ends (with the
// marks that follow it), each word's first place worked out apart from hit finding: where its
// folded scalars first stand one after the other (a plain scan of the folded transcript, not
// across a separator the folding leaves out, unless the word as typed is split at the same place);
// else, where the index's own tokens of the transcript first hold its terms, each whole, one after
// the other; else where each of its terms first occurs.
//
// A transcript that is not valid UTF-8 is only held to a sound anchor when it has one: the
// index's tokenizer decodes bad bytes its own lenient way ("\xC3\x81\x8C" is U+304C to it),
// while the store repairs them to U+FFFD for hit finding, anchors and context pages alike, so the
// index can match a word that the repaired text lacks. Such a match falls back to having no
// anchor, as any match without a hit in the transcript does. The desktop app stores valid UTF-8.

#include <algorithm>
#include <deque>
#include <map>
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

std::u32string folded(std::string_view text) {
  const std::u32string scalars = tavro::platform::toScalars(text);
  SearchFoldedText folding(scalars);
  folding.foldAll();
  return folding.folded();
}

// Whether the tokenizer takes `mark` into the letter before it, asked of the tokenizer itself.
bool joinsLetter(char32_t mark) {
  static std::map<char32_t, bool> known;
  const auto found = known.find(mark);
  if (found != known.end()) return found->second;
  const std::string text = "a" + tavro::platform::fromScalars(std::u32string(1, mark));
  const std::vector<TokenSpan> tokens = indexTokens(text);
  const bool joins = tokens.size() == 1 && tokens[0] == TokenSpan{0, text.size()};
  known.emplace(mark, joins);
  return joins;
}

// Whether a mark the tokenizer does not take into the letter before it stands between the folded
// scalar at `position` of `text` (the folding of `source`) and the next one.
bool splitAfter(const std::u32string& source, const SearchFoldedText& text, std::size_t position) {
  for (std::size_t k = text.sourceStart(position) + 1; k < text.sourceStart(position + 1); ++k) {
    if (isDroppedSearchMark(source[k]) && !joinsLetter(source[k])) return true;
  }
  return false;
}

// A place in the transcript, in scalars.
struct Place {
  std::size_t start;
  std::size_t end;
};

// Where the word of `terms`, typed as `typed`, first stands in the transcript of `scalars`
// (`text` is its folded form, `tokens` the index's tokens).
std::optional<Place> firstPlace(const std::u32string& scalars, const SearchFoldedText& text,
                                const std::deque<FoldedToken>& tokens, const std::string& typed,
                                const std::vector<std::string>& terms) {
  std::vector<std::u32string> parts;
  for (const std::string& term : terms) {
    std::u32string part = folded(term);
    if (!part.empty()) parts.push_back(std::move(part));
  }
  if (parts.empty()) return std::nullopt;
  const std::u32string& haystack = text.folded();
  const auto sourcePlace = [&](std::size_t from, std::size_t to) {
    return Place{text.sourceStart(from), text.sourceStart(to - 1) + 1};
  };

  // Its folded scalars one after the other, the characters folding leaves out between them all
  // diacritics of the letter before, but where the word as typed is split by a mark between two
  // of its scalars, the text may be split there too.
  const std::u32string typedScalars = tavro::platform::toScalars(typed);
  SearchFoldedText typedText(typedScalars);
  typedText.foldAll();
  const std::u32string& word = typedText.folded();
  std::optional<Place> asTyped;
  for (std::size_t at = word.empty() ? std::u32string::npos : haystack.find(word);
       !asTyped && at != std::u32string::npos; at = haystack.find(word, at + 1)) {
    bool joined = true;
    for (std::size_t gap = 0; joined && gap + 1 < word.size(); ++gap) {
      joined = !splitAfter(scalars, text, at + gap) || splitAfter(typedScalars, typedText, gap);
    }
    if (joined) asTyped = sourcePlace(at, at + word.size());
  }

  if (asTyped) return asTyped;

  // Only where it stands nowhere as typed: its terms as consecutive whole tokens.
  std::optional<Place> asTokens;
  for (std::size_t j = 0; !asTokens && j + parts.size() <= tokens.size(); ++j) {
    bool whole = true;
    for (std::size_t m = 0; whole && m < parts.size(); ++m) whole = tokens[j + m].folded->folded() == parts[m];
    if (!whole) continue;
    const FoldedToken& last = tokens[j + parts.size() - 1];
    asTokens = Place{tokens[j].start, last.start + last.folded->sourceStart(last.folded->folded().size() - 1) + 1};
  }

  if (asTokens) return asTokens;
  // Found in neither way: where each term first occurs.
  std::optional<Place> place;
  for (const std::u32string& part : parts) {
    const std::size_t at = haystack.find(part);
    if (at == std::u32string::npos) continue;
    const Place piece = sourcePlace(at, at + part.size());
    place = place ? Place{std::min(place->start, piece.start), std::max(place->end, piece.end)} : piece;
  }
  return place;
}

// The hit that hit finding must give for `words` in a valid UTF-8 transcript.
std::optional<MatchRange> expectedHit(const QueryWords& words, const std::string& transcript) {
  const std::u32string scalars = tavro::platform::toScalars(transcript);
  SearchFoldedText text(scalars);
  text.foldAll();
  const std::deque<FoldedToken> tokens = foldedTokens(transcript);
  std::optional<Place> hit;
  for (std::size_t i = 0; i < words.words.size(); ++i) {
    const std::optional<Place> place = firstPlace(scalars, text, tokens, words.words[i], words.phrases[i]);
    if (!place) continue;
    hit = hit ? Place{std::min(hit->start, place->start), std::max(hit->end, place->end)} : place;
  }
  if (!hit) return std::nullopt;
  // The marks after the hit go with it.
  std::size_t end = hit->end;
  while (end < scalars.size() && isSearchMark(scalars[end]) &&
         indexCharacterClass(scalars[end]) != IndexCharacterClass::tokenCharacter) {
    ++end;
  }
  return MatchRange{static_cast<std::int64_t>(hit->start), static_cast<std::int64_t>(end)};
}

// Checks that the query's words, taken alone or joined with blanks as a search cursor keeps them,
// give the same words and terms again.
void requireWordsStandAlone(const std::string& query) {
  const QueryWords all = queryWords(query);
  const QueryWords rejoined = queryWords(joined(all.words, " "));
  require(rejoined.words == all.words && rejoined.terms == all.terms && rejoined.phrases == all.phrases,
          "a query's words joined with blanks give other words or terms");
  require(all.phrases.size() == all.words.size(), "a query word without its terms");
  std::vector<std::string> terms;
  for (std::size_t i = 0; i < all.words.size(); ++i) {
    const QueryWords alone = queryWords(all.words[i]);
    require(alone.words == std::vector<std::string>{all.words[i]} && alone.phrases.size() == 1 &&
                alone.phrases[0] == all.phrases[i],
            "a query word alone gives other words");
    terms.insert(terms.end(), alone.terms.begin(), alone.terms.end());
  }
  require(terms == all.terms, "a query's words alone give other terms");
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

// What the top bits of the first byte ask of a dressed input.
class Dressing {
 public:
  explicit Dressing(std::uint8_t first) : first_(first) {}

  // The bytes 01 to 07 as combining marks: the first three and the last split the index's
  // tokens, the others are folded away with the letter before (U+0323 composes with some).
  std::string withMarks(std::string_view text) const {
    static const char* const marks[] = {"\u0329", "\u0345", "\u0332", "\u0300", "\u0301", "\u0323", "\u0361"};
    std::string out;
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (dressed() && (first_ & 0x08) != 0 && byte >= 1 && byte <= 7) {
        out += marks[byte - 1];
      } else {
        out += c;
      }
    }
    return out;
  }

  // The transcript with filler of about 16 KiB (the front that search reads first, give or take
  // a few bytes) before it, after it or at its first blank past its middle. The filler is mostly
  // blank, so that indexing it costs the fuzzer little.
  std::string padded(const std::string& transcript) const {
    const unsigned where = dressed() ? (first_ >> 1) & 3 : 0;
    if (where == 0) return transcript;
    std::string filler;
    const std::size_t length = 16 * 1024 - 8 + 2 * ((first_ >> 4) & 7);
    while (filler.size() < length) filler += "lorem ipsum" + std::string(116, ' ') + "\n";
    filler.resize(length);
    if (where == 1) return filler + " " + transcript;
    if (where == 3) return transcript + " " + filler;
    const std::size_t blank = std::min(transcript.find(' ', transcript.size() / 2), transcript.size());
    return transcript.substr(0, blank) + " " + filler + transcript.substr(blank);
  }

 private:
  bool dressed() const { return (first_ & 0x80) != 0; }
  std::uint8_t first_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool searchesItself = (data[0] & 1) != 0;
  const Dressing dressing(data[0]);
  const std::string rest = dressing.withMarks(tavro::fuzz::asText(data + 1, size - 1));
  std::string query;
  std::string transcript;
  if (searchesItself) {
    query = tavro::platform::canonicalKey(rest);
    transcript = query;
  } else {
    const std::size_t split = rest.find('\0');
    if (split == std::string::npos) return 0;
    query = rest.substr(0, split);
    transcript = rest.substr(split + 1);
  }
  if (!transcript.empty()) transcript = dressing.padded(transcript);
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
  requireWordsStandAlone(query);
  if (!tavro::platform::isValidUTF8(transcript)) return 0;
  require(page.items.empty() || page.items.front().anchor.has_value(),
          "the index matched, but hit finding found no hit in the transcript");
  require(!hit || hit == expectedHit(queryWords(query), transcript),
          "the hit does not run from where the query's words first stand to where they end");
  return 0;
}
