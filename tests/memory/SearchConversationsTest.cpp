#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>

#include "memory/ConversationCursor.h"
#include "memory/IndexTokenizer.h"
#include "memory/SearchText.h"
#include "memory/StoreReadSupport.h"
#include "memory/TextFolding.h"
#include "platform/UnicodeText.h"
#include "tests/memory/ReadsFixture.h"

namespace tavro::memory {
namespace {

using Reason = InvalidArgumentReason;
using Range = MatchRange;

constexpr std::int64_t kT0 = 1'700'000'000'000;
constexpr std::size_t kExcerptScalars = 600;

std::string nfd(const std::string& text) { return platform::nfd(text); }

// Latin words, exactly `bytes` long, to put distance between the parts of a transcript.
std::string filler(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "lorem ipsum dolor sit amet ";
  return text.substr(0, bytes);
}

// है, हो and हुआ are all "ह" to the index, which so matches है in होना.
const std::string hai = "\u0939\u0948";  // है
const std::string honaBefore =
    "\u0930\u093E\u092E: \u0930\u093E\u0924 \u0939\u094B\u0928\u093E \u0930\u093E\u0924\u0964";  // राम: रात होना रात।
const std::string haiAfter = "\u0938\u093E\u0932 " + hai + " \u0917\u093E\u0901\u0935";  // साल है गाँव
const std::string namaste = "\u0928\u092E\u0938\u094D\u0924\u0947";                          // नमस्ते

// Each term a word of its own.
QueryWords separateWords(const std::vector<std::string>& terms) {
  QueryWords words;
  for (const std::string& term : terms) {
    words.words.push_back(term);
    words.terms.push_back(term);
    words.phrases.push_back({term});
  }
  return words;
}

TEST(SearchTextTest, TermsAreTheFoldedTokensOfTheIndexInTheQuerysWords) {
  struct Case {
    std::string query;
    std::vector<std::string> terms;
    std::optional<std::vector<std::string>> words = std::nullopt;  // as typed (NFC); the terms when absent
  };
  const std::vector<Case> cases{
      {"Caf\xC3\xA9-Bar 2024", {"cafe", "bar", "2024"}, {{"Caf\xC3\xA9", "Bar", "2024"}}},
      {nfd("CAF\xC3\x89") + " caf\xC3\xA9 cafe", {"cafe", "cafe", "cafe"},
       {{"CAF\xC3\x89", "caf\xC3\xA9", "cafe"}}},  // decomposed letters are composed first
      {" .,;!? -- \"\" ", {}},
      {"", {}},
      {"\xD0\x9C\xD0\x9E\xD0\x99", {"\xD0\xBC\xD0\xBE\xD0\xB9"}, {{"\xD0\x9C\xD0\x9E\xD0\x99"}}},  // МОЙ: й keeps its breve
      {nfd("\xD0\xBC\xD0\xBE\xD0\xB9"), {"\xD0\xBC\xD0\xBE\xD0\xB9"}},            // decomposed й composes first
      {"\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1",        // Καλημέρα: Greek accents stay
       {"\xCE\xBA\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1"},
       {{"\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1"}}},
      {"\xCF\x83\xCE\xB1\xCF\x82", {"\xCF\x83\xCE\xB1\xCF\x83"}, {{"\xCF\x83\xCE\xB1\xCF\x82"}}},  // final sigma folds to sigma
      {"\xE3\x81\x8C\xE3\x81\xA3\xE3\x81\x93\xE3\x81\x86\xE3\x80\x82",            // がっこう。
       {"\xE3\x81\x8C\xE3\x81\xA3\xE3\x81\x93\xE3\x81\x86"}},
      {"\xC4\xB0stanbul Stra\xC3\x9F" "e", {"istanbul", "stra\xC3\x9F" "e"},     // İstanbul Straße
       {{"\xC4\xB0stanbul", "Stra\xC3\x9F" "e"}}},
      {"x\"y", {"x", "y"}},
      // Marks the index's tokenizer does not fold away end its tokens: the word is a phrase of two.
      {"mo\xCD\x85re", {"mo", "re"}, {{"mo\xCD\x85re"}}},            // U+0345
      {"rock\xEF\xB8\x8Froll", {"rock", "roll"}, {{"rock\xEF\xB8\x8Froll"}}},  // U+FE0F
      {"x\xCC\x85y", {"x", "y"}, {{"x\xCC\x85y"}}},                   // U+0305, left out of texts too
      {"x\xCC\x81y", {"xy"}, {{"x\xCC\x81y"}}},                       // U+0301 it folds away
      {"\xE2\x9D\xA4\xEF\xB8\x8Flove", {"love"}, {{"\xEF\xB8\x8Flove"}}},  // a selector before a word
      {"\xEF\xB8\x8F \xCC\x81", {}},                                  // marks alone hold no token
      // Characters the tokenizer counts as parts of words join them.
      {"a\xEE\x80\x80" "b", {"a\xEE\x80\x80" "b"}},                  // U+E000, private use
      {"great\xF0\x9F\xA5\xB9 day", {"great\xF0\x9F\xA5\xB9", "day"}},  // U+1F979, newer than its tables
      {"5\xE2\x82\xBF", {"5\xE2\x82\xBF"}},                          // U+20BF, likewise
      {"\xCE\x91\xCE\x8D\xCE\x92", {"\xCE\xB1\xCE\x8D\xCE\xB2"}, {{"\xCE\x91\xCE\x8D\xCE\x92"}}},  // U+038D, unassigned
  };
  for (const Case& c : cases) {
    const QueryWords query = queryWords(c.query);
    EXPECT_EQ(query.terms, c.terms) << c.query;
    EXPECT_EQ(query.words, c.words.value_or(c.terms)) << c.query;
    // A search cursor keeps the words joined with blanks.
    EXPECT_EQ(searchTerms(joined(query.words, " ")), c.terms) << c.query;
  }

  EXPECT_EQ(matchExpression({"Caf\xC3\xA9", "bar"}), "\"Caf\xC3\xA9\" AND \"bar\"");
  EXPECT_EQ(matchExpression({"a\"b"}), "\"a\"\"b\"");
}

TEST(SearchTextTest, CharacterClassesAreTheTokenizers) {
  using Class = IndexCharacterClass;
  const std::vector<std::pair<char32_t, Class>> cases{
      {U'a', Class::tokenCharacter},      {U'7', Class::tokenCharacter},
      {U' ', Class::separator},           {U'-', Class::separator},
      {U'\0', Class::separator},          {0x301, Class::foldedDiacritic},   // combining acute
      {0x345, Class::separator},          {0xFE0F, Class::separator},        // ypogegrammeni, selector
      {0x94D, Class::separator},          {0x947, Class::separator},         // virama, vowel sign e
      {0x928, Class::tokenCharacter},     {0xE000, Class::tokenCharacter},   // न, private use
      {0x1F979, Class::tokenCharacter},   {0xD800, Class::separator},        // newer emoji, surrogate
      {0x10FFFF, Class::tokenCharacter},  {0x110000, Class::separator},
  };
  for (const auto& [scalar, expected] : cases) {
    EXPECT_EQ(indexCharacterClass(scalar), expected) << std::hex << static_cast<std::uint32_t>(scalar);
  }
}

TEST(SearchTextTest, FoldingKeepsOneScalarPerScalar) {
  const std::u32string text = platform::toScalars("\xC4\xB0\xC3\x9F\xE1\xBA\x9E\xEF\xAC\x81\xC7\x95" + nfd("\xC3\xA9"));
  EXPECT_EQ(searchFolded(text).size(), text.size());
}

TEST(SearchTextTest, MatchRangeSpansTheFirstOccurrenceOfEveryTerm) {
  struct Case {
    std::string text;
    std::vector<std::string> terms;
    std::optional<Range> expected;
  };
  const std::vector<Case> cases{
      {"the start of it", {"art"}, Range{6, 9}},  // inside a longer word
      {"R\xC3\xA9sum\xC3\xA9 here", {"resume"}, Range{0, 6}},
      {"one two one two", {"two", "one"}, Range{0, 7}},
      {"alpha beta", {"beta", "missing"}, Range{6, 10}},
      {"alpha", {"missing"}, std::nullopt},
      {"ab", {"abc"}, std::nullopt},
      {"anything", {}, std::nullopt},
      // Letters that case folding would expand (İ, ß) keep the positions of the source text.
      {"\xC4\xB0\xC3\x9F \xC3\x89t\xC3\xA9", {"ete"}, Range{3, 6}},
      {"caf" + nfd("\xC3\xA9") + " bar", {"cafe", "bar"}, Range{0, 9}},  // the mark is a scalar of its own
      // Decomposed accents are left out of the comparison, and a hit takes along the accents of
      // its last letter.
      {"x " + nfd("R\xC3\xA9sum\xC3\xA9") + " y", {"resume"}, Range{2, 10}},
      {"x " + nfd("\xC3\xA9t\xC3\xA9") + "s", {"ete"}, Range{2, 7}},
      {nfd("\xC3\xA9t\xC3\xA9"), {"t" + nfd("\xC3\xA9")}, Range{2, 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchRange(platform::toScalars(c.text), separateWords(c.terms)), c.expected) << c.text;
  }

  // Long texts are scanned piece by piece; a hit counts wherever it starts and however it lies
  // across the pieces, and only its first occurrence counts.
  for (std::size_t offset = 0; offset < 2100; ++offset) {
    const std::u32string text = platform::toScalars(std::string(offset, 'x') + " pl" + nfd("\xC3\xA0") + "n plan");
    const auto start = static_cast<std::int64_t>(offset + 1);
    ASSERT_EQ(matchRange(text, separateWords({"plan", "n"})), (Range{start, start + 5})) << offset;
  }
}

TEST(SearchTextTest, AWordOfSeveralTokensIsFoundWhereItStandsWhole) {
  // Such a word stands where its folded scalars do, and where the index's phrase match finds it:
  // its tokens whole, one after the other, with nothing but separators between them. Pieces of it
  // elsewhere do not count, unless it stands nowhere.
  const std::string kaam = "\u0915\u093E\u092E";                          // काम, the phrase "क म"
  const std::string ypogegrammeni = "\u0345";
  struct Case {
    std::string text;
    std::string query;
    std::optional<Range> expected;
  };
  const std::vector<Case> cases{
      // तुम नमस्ते: the phrase "नमस त" to the index, and the vowel sign is taken along.
      {"\u0924\u0941\u092E " + namaste, namaste, Range{4, 10}},
      // Pieces that merely end one word and begin the next are not the word.
      {"\u0924\u0915 \u092E\u0941\u091D\u0947 " + kaam, kaam, Range{8, 11}},                        // तक मुझे काम
      {"\u098F\u0995 \u099C\u09A8 \u0995\u09BE\u099C", "\u0995\u09BE\u099C", Range{6, 9}},         // এক জন কাজ
      {"x e, x", "e" + ypogegrammeni + "x", Range{2, 6}},         // other separators between the tokens
      {"ex e" + ypogegrammeni + "x", "e" + ypogegrammeni + "x", Range{0, 2}},  // its folded scalars come first
      {"e" + ypogegrammeni + "x ex", "ex", Range{4, 6}},          // "e x" is two tokens, which "ex" is not
      {"mo,rex mo re", "mo" + ypogegrammeni + "re", Range{7, 12}},  // "rex" is not "re"
      {"xmo,re mo re", "mo" + ypogegrammeni + "re", Range{7, 12}},  // nor "xmo" "mo"
      // Typed with a mark that splits it, the word stands where the text is split at the same
      // places, by that mark or another, inside a longer word too, or not split at all.
      {"mo" + ypogegrammeni + "rex more", "mo" + ypogegrammeni + "re", Range{0, 5}},
      {"o\u0345mo\u0332 omo", "o\u0329mo\u0329", Range{0, 5}},
      {"Ayomo lo si ile. o\u0329mo\u0329 mi wa.", "o\u0329mo\u0329", Range{2, 5}},
      {"om\u0329o omo", "o\u0329mo", Range{5, 8}},  // a mark at another place is not the word's
      {nfd("\u00F2\u0329kan okan"), "\u00F2\u0329kan", Range{0, 6}},  // its tone mark is folded away
      {"re mox", "mo" + ypogegrammeni + "re", Range{0, 5}},       // nowhere: where the pieces are
      {"e" + ypogegrammeni + "x", "ex", Range{0, 3}},             // likewise for a word of one token
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchRange(platform::toScalars(c.text), queryWords(c.query)), c.expected) << c.text;
  }
}

TEST(SearchTextTest, ExcerptIsSixHundredScalarsAroundTheHit) {
  struct Case {
    std::int64_t length;
    Range hit, expected;
  };
  const std::vector<Case> cases{
      {600, {500, 510}, {0, 600}},        // a short text is returned whole
      {10, {0, 0}, {0, 10}},
      {0, {0, 0}, {0, 0}},
      {2000, {1000, 1001}, {701, 1301}},  // centred
      {2000, {1000, 1000}, {701, 1301}},  // an empty range counts as one scalar
      {2000, {1000, 1010}, {705, 1305}},
      {2000, {10, 20}, {0, 600}},         // near the start
      {2000, {1990, 1995}, {1400, 2000}}, // near the end: the last 600
      {3000, {100, 900}, {100, 700}},     // longer than 600: from its start
      {3000, {2800, 2990}, {2400, 3000}},
      {3000, {2700, 2999}, {2400, 3000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(excerptRange(c.length, c.hit), c.expected) << c.length << " " << c.hit.start;
  }
}

class SearchConversationsTest : public test::ReadsFixture {
 protected:
  static std::vector<std::string> ids(const ConversationPage<ConversationSearchMatch>& page) {
    std::vector<std::string> result;
    for (const ConversationSearchMatch& match : page.items) result.push_back(match.metadata.conversationID);
    return result;
  }

  static std::string search(ConversationStore& store, const std::string& query) {
    std::string joined;
    for (const std::string& id : ids(store.searchConversations(query, 50, {}, {}, {}))) joined += id + " ";
    return joined;
  }

  // The context page that an anchor opens, cut to the anchored scalars.
  static std::string anchoredText(ConversationStore& store, const ConversationSearchMatch& match) {
    const ConversationCursor anchor = ConversationCursor::decode(*match.anchor, ConversationCursorKind::anchor);
    const std::int64_t length = *anchor.matchEnd - *anchor.matchStart;
    const ConversationContext page = store.getConversationContext(match.metadata.conversationID, match.anchor, {},
                                                                  length, ConversationTranscript::final);
    return page.context;
  }

  // Alone with an unrelated conversation in the store, a conversation holding `body` is the only
  // match of `query`, anchored on `anchored`.
  void expectOnlyMatchAnchoredOn(const std::string& body, const std::string& query, const std::string& anchored) {
    writer_->connection().execute("DELETE FROM conversation_fts");
    writer_->connection().execute("DELETE FROM conversations");
    add({.id = "c", .body = body});
    add({.id = "noise", .body = "unrelated words only"});
    const auto page = writer_->searchConversations(query, 50, {}, {}, {});
    ASSERT_EQ(ids(page), std::vector<std::string>{"c"});
    ASSERT_TRUE(page.items[0].anchor);
    EXPECT_EQ(anchoredText(*writer_, page.items[0]), anchored);
  }
};

TEST_F(SearchConversationsTest, EveryTermMustOccurAndBetterMatchesComeFirst) {
  add({.id = "once", .startedAtMS = kT0 + 1, .body = "The budget meeting is on Friday. Lots of other words here."});
  add({.id = "often", .startedAtMS = kT0, .body = "Budget, budget, budget: the budget meeting."});
  add({.id = "no-meeting", .startedAtMS = kT0 + 2, .body = "The budget is fine."});
  add({.id = "recording", .startedAtMS = kT0 + 3, .endedAtMS = std::nullopt, .status = "recording",
       .body = "budget meeting"});
  add({.id = "empty-body", .startedAtMS = kT0 + 4, .body = "", .notes = {"budget meeting"}});
  add({.id = "in-notes", .startedAtMS = kT0 + 5, .body = "Nothing to see.", .notes = {"Budget meeting notes"}});
  const auto reader = openStore(true);

  EXPECT_EQ(search(*reader, "BUDGET meeting"), "often in-notes once ");
  EXPECT_EQ(search(*reader, "meeting budget"), "often in-notes once ");
  EXPECT_EQ(search(*reader, "budget"), "often no-meeting in-notes once ");

  const auto bounded = reader->searchConversations("budget", 50, kT0 + 1, kT0 + 5, {});
  EXPECT_EQ(ids(bounded), (std::vector<std::string>{"no-meeting", "once"}));

  // Characters that mean something to the full-text query language are only separators here.
  EXPECT_EQ(search(*reader, "budget\" OR \"nothing"), "");
  EXPECT_EQ(search(*reader, "(budget* -meeting) ^budget:"), "often in-notes once ");
}

TEST_F(SearchConversationsTest, MatchesCarryExcerptsAndAnchorsIntoTheTranscript) {
  const std::string filler(990, 'x');
  const std::string body = filler + " start of the plan " + std::string(2000, 'y');
  add({.id = "long", .body = body, .bodyRevision = 7});
  add({.id = "notes-only", .body = "Nothing relevant.", .notes = {"first note", "The PLAN is agreed"}});
  add({.id = "notes-elsewhere", .body = "Nothing relevant.", .notes = {"pl\xC3\xA0n"}});
  const auto reader = openStore(true);

  const auto page = reader->searchConversations("plan", 50, {}, {}, {});
  std::map<std::string, ConversationSearchMatch> byID;
  for (const ConversationSearchMatch& match : page.items) byID.emplace(match.metadata.conversationID, match);
  ASSERT_EQ(byID.size(), 3u);

  const ConversationSearchMatch& hit = byID.at("long");
  ASSERT_TRUE(hit.anchor);
  const ConversationCursor anchor = ConversationCursor::decode(*hit.anchor, ConversationCursorKind::anchor);
  EXPECT_EQ(anchor.conversationID, "long");
  EXPECT_EQ(anchor.bodyRevision, 7);
  EXPECT_EQ(anchor.matchStart, 1004);
  EXPECT_EQ(anchor.matchEnd, 1008);
  EXPECT_EQ(hit.excerpt, body.substr(706, 600));
  EXPECT_EQ(anchoredText(*reader, hit), "plan");

  const ConversationSearchMatch& notesOnly = byID.at("notes-only");
  EXPECT_FALSE(notesOnly.anchor);
  EXPECT_EQ(notesOnly.excerpt, "first note\nThe PLAN is agreed");

  // Found by the index (which folds the accent of "plàn"), found again in the notes text.
  EXPECT_FALSE(byID.at("notes-elsewhere").anchor);
  EXPECT_EQ(byID.at("notes-elsewhere").excerpt, "pl\xC3\xA0n");

  // Only "art" inside "start": the plain scan still anchors it there.
  const auto inside = reader->searchConversations("start", 50, {}, {}, {});
  ASSERT_EQ(inside.items.size(), 1u);
  EXPECT_EQ(anchoredText(*reader, inside.items[0]), "start");
}

TEST_F(SearchConversationsTest, NonLatinAndAccentedWordsAreFoundAsWrittenAndAnchoredExactly) {
  struct Case {
    const char* name;
    std::string body;
    std::string query;
    std::string anchored;  // the transcript text the anchor covers
  };
  const std::vector<Case> cases{
      {"cyrillic", "\xD0\xAD\xD1\x82\xD0\xBE \xD0\xBC\xD0\xBE\xD0\xB9 \xD0\xB4\xD0\xBE\xD0\xBC.",
       "\xD0\x9C\xD0\xBE\xD0\xB9", "\xD0\xBC\xD0\xBE\xD0\xB9"},  // Это мой дом. / Мой
      {"greek", "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1 \xCF\x83\xCE\xB1\xCF\x82!",
       "\xCE\xBA\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1",
       "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1"},  // Καλημέρα σας! / καλημέρα
      {"greek final sigma", "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1 \xCF\x83\xCE\xB1\xCF\x82!",
       "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ finds σας
      {"japanese", "\xE4\xBB\x8A\xE6\x97\xA5\xE3\x81\xAF\xE3\x80\x81\xE3\x81\x8C\xE3\x81\xA3\xE3\x81\x93\xE3\x81\x86\xE3"
                   "\x80\x82",
       "\xE3\x81\x8C\xE3\x81\xA3\xE3\x81\x93\xE3\x81\x86", "\xE3\x81\x8C\xE3\x81\xA3\xE3\x81\x93\xE3\x81\x86"},
      {"accented latin, query without accents", "Mon R\xC3\xA9sum\xC3\xA9 final", "resume",
       "R\xC3\xA9sum\xC3\xA9"},
      {"accented latin, query with accents", "my resume final", "R\xC3\x89SUM\xC3\x89", "resume"},
      {"after letters that case folding expands", "\xC4\xB0\xC3\x9F\xC3\x9F \xC3\x89t\xC3\xA9 ok", "\xC3\xA9t\xC3\xA9",
       "\xC3\x89t\xC3\xA9"},
      {"decomposed query", "Crème brûlée", nfd("CR\xC3\x88ME"), "Crème"},
      {"decomposed transcript", nfd("Mon R\xC3\xA9sum\xC3\xA9 final"), "resume", nfd("R\xC3\xA9sum\xC3\xA9")},
      {"decomposed transcript, query with accents", nfd("Crème brûlée"), "BR\xC3\x9BL\xC3\x89" "E", nfd("brûlée")},
      // Capitals newer than the index's case tables are found typed as written.
      {"georgian mtavruli", "\xE1\xB2\x92\xE1\xB2\x90\xE1\xB2\x9B\xE1\xB2\x90\xE1\xB2\xA0\xE1\xB2\xAF\xE1\xB2\x9D\xE1\xB2\x91\xE1\xB2\x90 "
       "!", "\xE1\xB2\x92\xE1\xB2\x90\xE1\xB2\x9B\xE1\xB2\x90\xE1\xB2\xA0\xE1\xB2\xAF\xE1\xB2\x9D\xE1\xB2\x91\xE1\xB2\x90",
       "\xE1\xB2\x92\xE1\xB2\x90\xE1\xB2\x9B\xE1\xB2\x90\xE1\xB2\xA0\xE1\xB2\xAF\xE1\xB2\x9D\xE1\xB2\x91\xE1\xB2\x90"},  // ᲒᲐᲛᲐᲠᲯᲝᲑᲐ
      {"cherokee small letters", "o \xEA\xAD\xB0\xEA\xAE\x8E\xEA\xAD\xB9", "\xEA\xAD\xB0\xEA\xAE\x8E\xEA\xAD\xB9",
       "\xEA\xAD\xB0\xEA\xAE\x8E\xEA\xAD\xB9"},                                  // ꭰꮎꭹ
      {"adlam capitals", "\xF0\x9E\xA4\x80\xF0\x9E\xA4\x81 x", "\xF0\x9E\xA4\x80\xF0\x9E\xA4\x81",
       "\xF0\x9E\xA4\x80\xF0\x9E\xA4\x81"},                                        // 𞤀𞤁
      {"latin capital beta", "the \xEA\x9E\xB4" "eta test", "\xEA\x9E\xB4" "eta", "\xEA\x9E\xB4" "eta"},  // Ꞵeta
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectOnlyMatchAnchoredOn(c.body, c.query, c.anchored);
  }

  // Cyrillic й and и are different letters to the index, and so to search.
  writer_->connection().execute("DELETE FROM conversation_fts");
  writer_->connection().execute("DELETE FROM conversations");
  add({.id = "moi", .body = "\xD0\xBC\xD0\xBE\xD0\xB8"});
  EXPECT_EQ(search(*writer_, "\xD0\xBC\xD0\xBE\xD0\xB9"), "");
}

TEST_F(SearchConversationsTest, WordsEndWhereTheIndexEndsItsTokensAndAreAnchoredThere) {
  // The index decides what matches, and its tokens end at other characters than letters, marks and
  // numbers do; a match must still be found again in the transcript and anchored there.
  struct Case {
    const char* name;
    std::string body;
    std::string query;
    std::string anchored;  // the transcript text the anchor covers
  };
  const std::string privateUse = "\xEE\x80\x80";         // U+E000
  const std::string newerEmoji = "\xF0\x9F\xA5\xB9";     // U+1F979
  const std::string bitcoin = "\xE2\x82\xBF";             // U+20BF
  const std::string unassigned = "\xCE\x8D";               // U+038D
  const std::string ypogegrammeni = "\xCD\x85";            // U+0345
  const std::string selector = "\xEF\xB8\x8F";            // U+FE0F
  const std::vector<Case> cases{
      // Parts of words to the index, which holds each of these words as one token.
      {"private use", "ticket a" + privateUse + "b closed", "a" + privateUse + "b", "a" + privateUse + "b"},
      {"newer emoji", "what a great" + newerEmoji + " day", "great" + newerEmoji, "great" + newerEmoji},
      {"newer symbol", "paid 5" + bitcoin + " today", "5" + bitcoin, "5" + bitcoin},
      {"unassigned", "\xCE\xB1" + unassigned + "\xCE\xB2 x", "\xCE\x91" + unassigned + "\xCE\x92",
       "\xCE\xB1" + unassigned + "\xCE\xB2"},  // α͍β found by its capitals
      // Marks that end the index's tokens: the query word is a phrase of two to the index.
      {"mark in the query", "say e x now", "e" + ypogegrammeni + "x", "e x"},
      {"selector in the query", "we rock roll forever", "ROCK" + selector + "roll", "rock roll"},
      {"mark in both", "Pizza and mo" + ypogegrammeni + "re", "MO" + ypogegrammeni + "RE", "mo" + ypogegrammeni + "re"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectOnlyMatchAnchoredOn(c.body, c.query, c.anchored);
  }
}

TEST_F(SearchConversationsTest, WordsTheIndexSplitsAreFoundWhereTheyStandWhole) {
  // In many scripts one typed word is several tokens to the index, whose tokens end at vowel signs
  // and viramas, and a piece of the word may come long before the word itself. The index also
  // reads words alike that differ only in those signs, so its match may lie on another word. The
  // excerpt, the anchor and the page it opens must be those of the word; only a word that stands
  // nowhere takes the index's match. A word of one token still counts wherever it occurs, also
  // inside a longer word.
  // நாளை (tomorrow) and நாள் (day) are both "ந ள" to the index.
  const std::string naalai = "\u0BA8\u0BBE\u0BB3\u0BC8";                               // நாளை
  struct Case {
    const char* name;
    std::string early;   // holds a piece of the word, or another word the index reads alike
    std::string later;   // holds the word, past the first 600 scalars
    std::string query;
    bool anchoredLater;  // else in `early`
    std::string anchored;
    std::size_t gap = 1000;  // scalars between the two
  };
  const std::vector<Case> cases{
      {"devanagari", "\u0924\u0941\u092E \u0915\u0939\u093E\u0901 \u0939\u094B?",  // तुम कहाँ हो?
       namaste + " \u0926\u094B\u0938\u094D\u0924", namaste, true, namaste},  // नमस्ते दोस्त
      {"tamil", "\u0B95\u0BAE\u0BB2\u0BBE \u0BB5\u0BA8\u0BCD\u0BA4\u0BBE\u0BB3\u0BCD",  // கமலா வந்தாள்
       "\u0BB5\u0BA3\u0B95\u0BCD\u0B95\u0BAE\u0BCD \u0BA8\u0BA3\u0BCD\u0BAA\u0BBE",  // வணக்கம் நண்பா
       "\u0BB5\u0BA3\u0B95\u0BCD\u0B95\u0BAE\u0BCD", true,
       "\u0BB5\u0BA3\u0B95\u0BCD\u0B95\u0BAE\u0BCD"},
      // The word's first and last pieces also end and begin other words early in the text.
      {"devanagari, pieces across words",
       "\u0915\u0932 \u0924\u0915 \u092E\u0941\u091D\u0947 \u092A\u0924\u093E \u0928\u0939\u0940\u0902 "
       "\u0925\u093E\u0964",                                                                 // कल तक मुझे पता नहीं था।
       "\u0906\u091C \u092E\u0947\u0930\u093E \u0915\u093E\u092E \u092A\u0942\u0930\u093E "
       "\u0939\u0941\u0906\u0964",                                                           // आज मेरा काम पूरा हुआ।
       "\u0915\u093E\u092E", true, "\u0915\u093E\u092E"},
      {"bengali, pieces across words", "\u098F\u0995 \u099C\u09A8 \u098F\u09B8\u09C7\u099B\u09BF\u09B2\u0964",  // এক জন এসেছিল।
       "\u0986\u099C \u0986\u09AE\u09BE\u09B0 \u0995\u09BE\u099C \u09B6\u09C7\u09B7\u0964",                 // আজ আমার কাজ শেষ।
       "\u0995\u09BE\u099C", true, "\u0995\u09BE\u099C"},
      {"latin", "we restart", "the art show", "art", false, "art"},
      {"devanagari, a word the index reads alike first", honaBefore, haiAfter, hai, true, hai},
      {"tamil, a word the index reads alike first",
       "\u0B85\u0BAE\u0BCD\u0BAE\u0BBE \u0BAA\u0BC6\u0BB0\u0BBF\u0BAF \u0BA8\u0BBE\u0BB3\u0BCD "
       "\u0B9A\u0BC6\u0BAF\u0BCD.",                              // அம்மா பெரிய நாள் செய்.
       naalai + " \u0BAA\u0BB3\u0BCD\u0BB3\u0BBF", naalai, true, naalai},  // நாளை பள்ளி
      // Search reads the first 16 KiB of a long transcript first; the word alike there is not it.
      {"devanagari, a word alike in the front and the word only past it", honaBefore, haiAfter, hai, true, hai,
       20'000},
      // Standing nowhere, the word takes the index's match, with its vowel sign, not the bare ह
      // inside कहाँ before it, where its one piece first occurs.
      {"devanagari, the word nowhere but the index matches",
       "\u0924\u0941\u092E \u0915\u0939\u093E\u0901? " + honaBefore,                    // तुम कहाँ? राम: …
       "\u0938\u093E\u0932 \u0917\u093E\u0901\u0935", hai, false, "\u0939\u094B"},  // साल गाँव; हो
      // A word typed with a mark that the index splits at (o̩mo̩, "o mo" to it) stands where it is
      // typed, and a bare run of its letters inside a longer word where that comes first.
      {"yoruba, the word as typed first", "o\u0329mo\u0329 mi wa.", "Ayomo lo si ile.", "o\u0329mo\u0329", false,
       "o\u0329mo\u0329"},
      {"yoruba, its letters inside a longer word first", "Ayomo lo si ile.", "o\u0329mo\u0329 mi wa.",
       "o\u0329mo\u0329", false, "omo"},
      {"yoruba, with a tone mark", "\u00F2\u0329kan ni", "okan", "\u00F2\u0329kan", false, "\u00F2\u0329kan"},
      {"ypogegrammeni", "mo\u0345re and", "more", "mo\u0345re", false, "mo\u0345re"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = c.early + " " + filler(c.gap) + " ";
    expectOnlyMatchAnchoredOn(before + c.later, c.query, c.anchored);
    const auto page = writer_->searchConversations(c.query, 50, {}, {}, {});
    ASSERT_EQ(page.items.size(), 1u);
    const ConversationCursor anchor = ConversationCursor::decode(*page.items[0].anchor, ConversationCursorKind::anchor);
    const std::string& holder = c.anchoredLater ? c.later : c.early;
    const auto expectedStart = static_cast<std::int64_t>(
        platform::scalarCount(c.anchoredLater ? before : "") +
        platform::scalarCount(holder.substr(0, holder.find(c.anchored))));
    EXPECT_EQ(anchor.matchStart, expectedStart);
    EXPECT_NE(page.items[0].excerpt.find(c.anchored), std::string::npos);
    const ConversationContext context =
        writer_->getConversationContext("c", page.items[0].anchor, {}, 200, ConversationTranscript::final);
    EXPECT_NE(context.context.find(c.anchored), std::string::npos);
  }
}

TEST_F(SearchConversationsTest, WordsWithoutATokenForTheIndexAreLeftOut) {
  // Marks alone make a word to us but hold no token for the index, whose empty phrase would match
  // nothing: they are left out like the punctuation around them, and a query of nothing else is
  // empty.
  const std::string heart = "\xE2\x9D\xA4\xEF\xB8\x8F";  // U+2764 U+FE0F: the selector is a mark
  const std::string acute = "\xCC\x81";                   // U+0301 on its own
  add({.id = "party", .body = "Pizza " + heart + " tonight"});
  add({.id = "other", .body = "nothing here"});
  const auto reader = openStore(true);

  EXPECT_EQ(search(*reader, "pizza " + heart), "party ");
  EXPECT_EQ(search(*reader, "pizza " + acute), "party ");
  for (const std::string& query : {heart, acute, "\xEF\xB8\x8F " + acute}) {
    expectStoreError([&] { reader->searchConversations(query, 0, {}, {}, {}); },
                     invalid(Reason::emptyQuery, "Search requires at least one word or number."));
  }
}

TEST_F(SearchConversationsTest, InvalidUTF8InTheTranscriptIsRepairedWithoutShiftingTheAnchor) {
  // A stray byte and a cut-off sequence before the hit: each counts as one scalar (U+FFFD) in the
  // excerpt, the anchor and the context page alike.
  add({.id = "bad", .body = "ab\xFF cd \xC3 the plan here"});
  const auto reader = openStore(true);
  const auto page = reader->searchConversations("plan", 50, {}, {}, {});
  ASSERT_EQ(ids(page), std::vector<std::string>{"bad"});
  const std::string repaired = "ab\xEF\xBF\xBD cd \xEF\xBF\xBD the plan here";
  EXPECT_EQ(page.items[0].excerpt, repaired);
  EXPECT_EQ(anchoredText(*reader, page.items[0]), "plan");
  EXPECT_EQ(reader->getConversationContext("bad", {}, {}, 100, ConversationTranscript::final).context, repaired);
}

TEST_F(SearchConversationsTest, ContinuedSearchNeitherRepeatsNorSkipsTiedRanks) {
  // Search ranks a few matches among many conversations differently from many matches; both must
  // give the same pages. A conversation with a large row id makes these few matches look few.
  for (const bool amongMany : {false, true}) {
    SCOPED_TRACE(amongMany ? "few matches among many conversations" : "most conversations match");
    writer_->connection().execute("DELETE FROM conversation_fts");
    writer_->connection().execute("DELETE FROM conversations");
    // Identical texts rank alike; ties go to the later start, then the larger row id.
    const std::vector<std::int64_t> starts{3, 3, 3, 2, 2, 1, 3};
    for (std::size_t i = 0; i < starts.size(); ++i) {
      add({.id = "t" + std::to_string(i), .startedAtMS = kT0 + starts[i], .body = "same words about the roadmap"});
    }
    add({.id = "best", .startedAtMS = kT0, .body = "roadmap roadmap roadmap"});
    add({.id = "outside", .startedAtMS = kT0 + 100, .body = "same words about the roadmap"});
    if (amongMany) {
      add({.id = "filler", .body = "unrelated", .indexed = false});
      writer_->connection().execute("UPDATE conversations SET row_id = 100000 WHERE id = 'filler'");
    }
    const auto reader = openStore(true);

    const auto all = reader->searchConversations("roadmap", 50, {}, kT0 + 50, {});
    EXPECT_EQ(ids(all), (std::vector<std::string>{"best", "t6", "t2", "t1", "t0", "t4", "t3", "t5"}));

    for (std::int64_t limit : {1, 2, 3, 8}) {
      std::vector<std::string> seen;
      std::optional<std::string> cursor;
      for (int guard = 0; guard < 20; ++guard) {
        // With a cursor the tool passes a placeholder query; the cursor's terms, page size and
        // bounds apply, not the call's.
        const auto page = cursor ? reader->searchConversations("cursor", 50, kT0 + 10, {}, cursor)
                                 : reader->searchConversations("roadmap", limit, {}, kT0 + 50, {});
        for (const std::string& id : ids(page)) seen.push_back(id);
        if (!page.nextCursor) break;
        EXPECT_EQ(page.items.size(), static_cast<std::size_t>(limit));
        cursor = page.nextCursor;
      }
      EXPECT_EQ(seen, ids(all)) << limit;
    }

    const auto first = reader->searchConversations("Roadmap!", 4, {}, kT0 + 50, {});
    const ConversationCursor cursor = ConversationCursor::decode(*first.nextCursor, ConversationCursorKind::search);
    EXPECT_EQ(cursor.query, "Roadmap");  // the words as typed, so the index folds them itself
    EXPECT_EQ(cursor.limit, 4);
    EXPECT_EQ(cursor.beforeMS, kT0 + 50);
    EXPECT_FALSE(cursor.afterMS);
    EXPECT_EQ(cursor.lastRowID, 2);  // t1
    // Exactly `limit` matches left: no further cursor.
    const auto rest = reader->searchConversations("x", 50, {}, {}, first.nextCursor);
    EXPECT_EQ(ids(rest), (std::vector<std::string>{"t0", "t4", "t3", "t5"}));
    EXPECT_FALSE(rest.nextCursor);
  }
}

TEST_F(SearchConversationsTest, UnboundedSearchKeepsTheExactOrderThroughLongTies) {
  // Without time bounds the index ranks alone and start times are read only for the few rows it
  // keeps. Thirty identical transcripts tie on rank, and some on start time too: more than a small
  // page's ranking takes in, so the tie must be taken whole, in order, at any page size, with the
  // rows that fail the later conditions left out.
  add({.id = "best", .startedAtMS = kT0, .body = "roadmap roadmap roadmap"});
  std::vector<std::pair<std::int64_t, std::int64_t>> tied;  // start, row id
  for (int i = 0; i < 30; ++i) {
    const std::string id = "t" + std::to_string(i);
    const std::int64_t start = kT0 + i % 4;
    const bool live = i == 7;
    const std::int64_t rowID = add({.id = id, .startedAtMS = start, .endedAtMS = live ? std::nullopt : std::optional(kT0),
                                    .status = live ? "recording" : "ready", .body = "same words about the roadmap"});
    if (i == 5) writer_->connection().execute("UPDATE conversations SET body_char_count = 0 WHERE id = 't5'");
    if (i != 5 && !live) tied.emplace_back(start, rowID);
  }
  add({.id = "worse", .startedAtMS = kT0 + 9, .body = "the roadmap and a great many other words besides"});
  add({.id = "worst", .startedAtMS = kT0 + 9, .body = "the roadmap and a great many other words besides those few"});
  for (int i = 0; i < 5; ++i) add({.id = "other" + std::to_string(i), .body = "unrelated words"});
  const auto reader = openStore(true);

  std::sort(tied.begin(), tied.end(), std::greater<>());
  std::vector<std::string> expected{"best"};
  for (const auto& [start, rowID] : tied) {
    expected.push_back(*writer_->connection()
                            .query("SELECT id FROM conversations WHERE row_id = ?", {rowID})
                            .at(0)
                            .at("id")
                            .asText());
  }
  expected.insert(expected.end(), {"worse", "worst"});
  EXPECT_EQ(ids(reader->searchConversations("roadmap", 50, {}, {}, {})), expected);
  // Bounds that leave nothing out rank through SQL alone, the way every search once did.
  EXPECT_EQ(ids(reader->searchConversations("roadmap", 50, kT0 - 1, {}, {})), expected);

  for (std::int64_t limit : {1, 2, 3, 9}) {
    std::vector<std::string> seen;
    std::optional<std::string> cursor;
    for (int guard = 0; guard < 40; ++guard) {
      const auto page = reader->searchConversations(cursor ? "cursor" : "roadmap", limit, {}, {}, cursor);
      for (const std::string& id : ids(page)) seen.push_back(id);
      if (!page.nextCursor) break;
      EXPECT_EQ(page.items.size(), static_cast<std::size_t>(limit));
      cursor = page.nextCursor;
    }
    EXPECT_EQ(seen, expected) << limit;
  }
}

TEST_F(SearchConversationsTest, LongTranscriptsGiveTheHitAndExcerptOfTheWholeText) {
  // Hit finding reads the front of a long transcript first; wherever the hit, its excerpt or the
  // front's end lie, the match must be the one the whole text gives.
  std::string accents;
  while (accents.size() < 20'000) accents += "\xC3\xA9 ";  // é and a blank: three bytes
  const std::string acute = "\xCC\x81";
  struct Case {
    const char* name;
    std::string body;
    std::string query;
  };
  const std::vector<Case> cases{
      {"hit and excerpt inside the front", filler(3000) + " the plan " + filler(40'000), "plan"},
      {"hit beyond the front", filler(20'000) + " the plan " + filler(20'000), "plan"},
      {"excerpt running past the front", filler(16'200) + " the plan " + filler(20'000), "plan"},
      {"hit ending where the front ends", filler(16'379) + " plan " + filler(20'000), "plan"},
      {"marks after the hit across the front's end", filler(16'377) + " plan" + acute + acute + acute + " " + filler(20'000),
       "plan"},
      {"one word in the front, the other beyond", "alpha " + filler(30'000) + " omega " + filler(100), "alpha omega"},
      // है is in the front only as the index reads it, in होना; as typed it stands beyond.
      {"one word in the front, the other there alike and beyond", honaBefore + " " + namaste + " " + filler(20'000) +
       " " + haiAfter + " " + filler(100), hai + " " + namaste},
      {"words far apart, the later ending with the front", "alpha " + filler(16'372) + " omega" + acute + " " +
       filler(20'000), "alpha omega"},
      {"front ending inside a letter", "the plan " + accents, "plan"},
      {"front ending inside bad bytes", "the plan " + filler(16'373) + "\xE2\x82\x82\x82 " + filler(20'000), "plan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writer_->connection().execute("DELETE FROM conversation_fts");
    writer_->connection().execute("DELETE FROM conversations");
    add({.id = "long", .body = c.body});
    const auto page = writer_->searchConversations(c.query, 50, {}, {}, {});
    ASSERT_EQ(ids(page), std::vector<std::string>{"long"});

    const std::u32string whole = platform::toScalars(c.body);
    const std::optional<Range> hit = matchRange(whole, queryWords(c.query));
    ASSERT_TRUE(hit);
    const Range window = excerptRange(static_cast<std::int64_t>(whole.size()), *hit);
    EXPECT_EQ(page.items[0].excerpt,
              platform::fromScalars(whole.substr(static_cast<std::size_t>(window.start), kExcerptScalars)));
    ASSERT_TRUE(page.items[0].anchor);
    const ConversationCursor anchor = ConversationCursor::decode(*page.items[0].anchor, ConversationCursorKind::anchor);
    EXPECT_EQ(anchor.matchStart, hit->start);
    EXPECT_EQ(anchor.matchEnd, hit->end);
  }

  // Not in the transcript at all: the notes give the excerpt, and there is no anchor.
  writer_->connection().execute("DELETE FROM conversation_fts");
  writer_->connection().execute("DELETE FROM conversations");
  add({.id = "long", .body = filler(40'000), .notes = {"the plan"}});
  const auto page = writer_->searchConversations("plan", 50, {}, {}, {});
  ASSERT_EQ(ids(page), std::vector<std::string>{"long"});
  EXPECT_EQ(page.items[0].excerpt, "the plan");
  EXPECT_FALSE(page.items[0].anchor);
}

TEST_F(SearchConversationsTest, OnlyTheStoredCharacterCountDecidesWhetherATranscriptIsEmpty) {
  // Rows the ranking passes over are read only when they could be on the page; the stored count,
  // not the body, still decides. Matches left out this way must not shorten a page or end paging.
  const std::vector<std::int64_t> starts{9, 8, 7, 6, 5, 4};
  for (std::size_t i = 0; i < starts.size(); ++i) {
    add({.id = "m" + std::to_string(i), .startedAtMS = kT0 + starts[i], .body = "roadmap review"});
  }
  writer_->connection().execute("UPDATE conversations SET body_char_count = 0 WHERE id IN ('m0', 'm1', 'm3')");
  add({.id = "live", .startedAtMS = kT0 + 10, .endedAtMS = std::nullopt, .status = "recording",
       .body = "roadmap review"});
  const auto reader = openStore(true);

  EXPECT_EQ(ids(reader->searchConversations("roadmap", 50, {}, {}, {})),
            (std::vector<std::string>{"m2", "m4", "m5"}));
  const auto first = reader->searchConversations("roadmap", 1, {}, {}, {});
  EXPECT_EQ(ids(first), std::vector<std::string>{"m2"});
  ASSERT_TRUE(first.nextCursor);
  const auto second = reader->searchConversations("cursor", 50, {}, {}, first.nextCursor);
  EXPECT_EQ(ids(second), std::vector<std::string>{"m4"});
  ASSERT_TRUE(second.nextCursor);
  const auto last = reader->searchConversations("cursor", 50, {}, {}, second.nextCursor);
  EXPECT_EQ(ids(last), std::vector<std::string>{"m5"});
  EXPECT_FALSE(last.nextCursor);
}

TEST_F(SearchConversationsTest, RefusesEmptyQueriesBadLimitsAndCursors) {
  add({.id = "a", .startedAtMS = kT0 + 2, .body = "alpha words"});
  add({.id = "b", .startedAtMS = kT0 + 1, .body = "alpha or beta"});
  const auto reader = openStore(true);
  const auto searchCursor = [](std::optional<std::string> query, std::optional<std::int64_t> limit,
                               std::optional<double> rank = -1.0) {
    ConversationCursor cursor{.kind = ConversationCursorKind::search};
    cursor.query = std::move(query);
    cursor.limit = limit;
    cursor.lastStartedAtMS = kT0 + 3;
    cursor.lastRowID = 10;
    cursor.lastRank = rank;
    return cursor.encoded();
  };
  ConversationCursor listKind{.kind = ConversationCursorKind::list};

  const auto limitError = invalid(Reason::outOfRange, "limit must be between 1 and 50.");
  const auto incomplete = invalid(Reason::badCursor, "The search cursor is incomplete.");
  struct Case {
    std::string query;
    std::int64_t limit;
    std::optional<std::string> cursor;
    ConversationStoreError expected;
  };
  const std::vector<Case> cases{
      {" -- ", 0, "garbage", invalid(Reason::emptyQuery, "Search requires at least one word or number.")},
      {"alpha", 0, searchCursor("alpha", 5), limitError},
      {"alpha", 51, {}, limitError},
      {"alpha", 5, "garbage", invalid(Reason::badCursor, ConversationCursor::badCursorMessage())},
      {"alpha", 5, listKind.encoded(), invalid(Reason::badCursor, ConversationCursor::badCursorMessage())},
      {"alpha", 5, searchCursor(std::nullopt, 5), incomplete},
      {"alpha", 5, searchCursor("alpha", std::nullopt), incomplete},
      {"alpha", 5, searchCursor("alpha", 5, std::nullopt), incomplete},
      {"alpha", 5, searchCursor("alpha", -1), incomplete},
      {"alpha", 5, searchCursor("alpha", 0), incomplete},
      {"alpha", 5, searchCursor("alpha", 51), incomplete},
      {"alpha", 5, searchCursor("alpha", std::numeric_limits<std::int64_t>::max()), incomplete},
      {"alpha", 5, searchCursor("\" * ()", 5), incomplete},
      {"alpha", 5, searchCursor("\xEF\xB8\x8F", 5), incomplete},  // no word with a token for the index
  };
  for (const Case& c : cases) {
    expectStoreError([&] { reader->searchConversations(c.query, c.limit, {}, {}, c.cursor); }, c.expected);
  }

  // A hand-made cursor's query is split into terms again, never handed to the index as it is.
  EXPECT_EQ(ids(reader->searchConversations("x", 50, {}, {}, searchCursor("alpha\" OR \"zzz", 5, -1e9))),
            std::vector<std::string>{});
  EXPECT_EQ(ids(reader->searchConversations("x", 50, {}, {}, searchCursor("ALPHA) OR (beta", 5, -1e9))),
            std::vector<std::string>{"b"});
}

TEST_F(SearchConversationsTest, QueriesAsPeopleTypeThemAreSearchedInEveryScript) {
  // In scripts written with vowel signs and viramas one typed word is several terms to the index,
  // Khmer runs its words together without blanks, and Vietnamese writes every syllable apart: the
  // bounds must leave room for what people type. Beside each one's sentence lies a conversation
  // holding all of its words but the last, which a search that dropped words would find too.
  struct Case {
    const char* name;
    std::string query;
  };
  const std::vector<Case> cases{
      {"tamil, 5 words of 17 terms", "அடுத்த வெள்ளிக்கிழமை பட்ஜெட் ஆய்வு கூட்டம்"},
      {"tamil, 4 words of 19 terms", "ஒப்பந்தம் புதுப்பித்தல் வாடிக்கையாளர் சந்திப்பு"},
      {"burmese, 4 words of 17 terms", "လာမည့်သောကြာနေ့ ဘတ်ဂျက် ပြန်လည်သုံးသပ်ခြင်း အစည်းအဝေး"},
      {"khmer, one run of 16 terms", "កិច្ចប្រជុំពិនិត្យថវិកាថ្ងៃសុក្រក្រោយ"},
      {"khmer, one run of 20 terms", "កិច្ចប្រជុំពិនិត្យថវិកានៅថ្ងៃសុក្រសប្ដាហ៍ក្រោយ"},
      {"vietnamese, 9 syllables", "cuộc họp xem xét ngân sách thứ sáu tới"},
      {"english, 10 words", "budget review pricing migration deploy customer Friday SLA nobody think"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> fewer = queryWords(c.query).words;
    fewer.pop_back();
    writer_->connection().execute("DELETE FROM conversation_fts");
    writer_->connection().execute("DELETE FROM conversations");
    add({.id = "typed", .body = "Alice: " + c.query + ".\n\nBob: ok."});
    add({.id = "fewer", .body = "Alice: " + joined(fewer, " ") + " and other words."});
    std::string found;
    EXPECT_NO_THROW(found = search(*writer_, c.query));
    EXPECT_EQ(found, "typed ");
  }
}

TEST_F(SearchConversationsTest, QueriesBeyondTheWordBoundAreRefusedBeforeAnythingIsRead) {
  add({.id = "many", .startedAtMS = kT0 + 1, .body = "plan plan plan the launch plan"});
  add({.id = "few", .startedAtMS = kT0 + 2, .body = "plan the launch"});
  const auto reader = openStore(true);
  const auto repeated = [](std::size_t count, const std::string& separator) {
    std::string text = "plan";
    for (std::size_t i = 1; i < count; ++i) text += separator + "plan";
    return text;
  };
  const std::string phrase = "\xCD\x85";  // U+0345 splits a word into terms the index reads as a phrase
  // `count` words of `terms` terms each.
  const auto words = [&](std::size_t count, std::size_t terms) {
    std::string text = repeated(terms, phrase);
    for (std::size_t i = 1; i < count; ++i) text += " " + repeated(terms, phrase);
    return text;
  };
  const auto cursorFor = [](const std::string& query) {
    ConversationCursor cursor{.kind = ConversationCursorKind::search};
    cursor.query = query;
    cursor.limit = 5;
    cursor.lastStartedAtMS = kT0 + 3;
    cursor.lastRowID = 10;
    cursor.lastRank = -1e9;
    return cursor.encoded();
  };
  const auto tooManyWords = invalid(Reason::outOfRange, "query must have at most 16 words.");
  const auto tooManyTerms = invalid(
      Reason::outOfRange, "query must have at most 64 terms; a word split by marks counts each of its parts.");
  struct Case {
    std::string query;
    std::optional<std::string> cursor;
    std::optional<ConversationStoreError> refusal;  // nothing: searched
  };
  const std::vector<Case> cases{
      {repeated(16, " "), {}, {}},
      {repeated(17, " "), {}, tooManyWords},
      {repeated(50'000, " "), {}, tooManyWords},  // 250 KB
      {repeated(64, phrase), {}, {}},
      {repeated(65, phrase), {}, tooManyTerms},
      {repeated(50'000, phrase), {}, tooManyTerms},
      {words(16, 4), {}, {}},
      {words(16, 4) + phrase + "plan", {}, tooManyTerms},
      {"cursor", cursorFor(repeated(16, " ")), {}},
      {"cursor", cursorFor(repeated(17, " ")), tooManyWords},
      {"cursor", cursorFor(repeated(65, phrase)), tooManyTerms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 40) + (c.cursor ? " (cursor)" : ""));
    int statements = 0;
    const SQLiteInterruptScope counting = reader->interruptWhen([&] {
      ++statements;
      return false;
    });
    if (c.refusal) {
      expectStoreError([&] { reader->searchConversations(c.query, 5, {}, {}, c.cursor); }, *c.refusal);
      EXPECT_EQ(statements, 0) << "refused before any statement ran";
    } else {
      EXPECT_NO_THROW(reader->searchConversations(c.query, 5, {}, {}, c.cursor));
      EXPECT_GT(statements, 0);
    }
  }

  // Within the bound every word counts, repeated ones too, and the ranking is the index's own.
  const std::string full = repeated(16, " ");
  const auto page = reader->searchConversations(full, 1, {}, {}, {});
  ASSERT_TRUE(page.nextCursor);
  const ConversationCursor next = ConversationCursor::decode(*page.nextCursor, ConversationCursorKind::search);
  EXPECT_EQ(next.query, full);
  const auto bm25 = [&](const std::string& query) {
    return *reader->connection()
                .query("SELECT bm25(conversation_fts) AS rank FROM conversation_fts WHERE conversation_fts MATCH ? "
                       "ORDER BY rank LIMIT 1",
                       {matchExpression(searchWords(query))})
                .at(0)
                .at("rank")
                .asReal();
  };
  EXPECT_EQ(next.lastRank, bm25(full));
  EXPECT_NE(next.lastRank, bm25("plan"));
}

}  // namespace
}  // namespace tavro::memory
