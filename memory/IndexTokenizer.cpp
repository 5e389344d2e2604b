// The full-text index's tokenizer, reached outside any store.

#include "memory/IndexTokenizer.h"

#include <sqlite3.h>

#include <array>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "memory/SQLiteConnection.h"
#include "platform/UnicodeText.h"

namespace tavro::memory {

namespace {

// The arguments conversation_fts gives its tokenizer (see SchemaStatements.h).
constexpr const char* kTokenizerName = "unicode61";
constexpr const char* kTokenizerArguments[] = {"remove_diacritics", "2"};

// SQLite hands its tokenizers out only through the fts5_api of a connection. The tokenizer is the
// same code and tables in every connection, so one private in-memory connection serves the whole
// process, and splitting a query costs no connection, statement or tokenizer of its own.
class IndexTokenizer {
 public:
  IndexTokenizer() : connection_(SQLiteConnection::openInMemory()) {
    fts5_api* api = nullptr;
    {
      SQLiteStatement statement = connection_->prepare("SELECT fts5(?1)");
      const int bound = sqlite3_bind_pointer(statement.get(), 1, &api, "fts5_api_ptr", nullptr);
      if (bound != SQLITE_OK) throw SQLiteConnection::errorForResultCode(bound);
      statement.run();
    }
    int rc = api == nullptr ? SQLITE_ERROR : SQLITE_OK;
    void* context = nullptr;
    if (rc == SQLITE_OK) rc = api->xFindTokenizer(api, kTokenizerName, &context, &methods_);
    Fts5Tokenizer* created = nullptr;
    if (rc == SQLITE_OK) {
      rc = methods_.xCreate(context, const_cast<const char**>(kTokenizerArguments),
                            static_cast<int>(std::size(kTokenizerArguments)), &created);
    }
    if (rc != SQLITE_OK) throw SQLiteConnection::errorForResultCode(rc);
    tokenizer_ = std::unique_ptr<Fts5Tokenizer, TokenizerDeleter>(created, TokenizerDeleter{methods_.xDelete});
  }

  std::vector<TokenSpan> tokens(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) throw SQLiteConnection::errorForResultCode(SQLITE_TOOBIG);
    std::vector<TokenSpan> found;
    // The tokenizer folds each token into a buffer of its own, so calls must not overlap.
    std::lock_guard<std::mutex> guard(mutex_);
    const int rc = methods_.xTokenize(tokenizer_.get(), &found, FTS5_TOKENIZE_QUERY, text.data(),
                                      static_cast<int>(text.size()),
                                      [](void* spans, int, const char*, int, int start, int end) {
                                        static_cast<std::vector<TokenSpan>*>(spans)->push_back(
                                            TokenSpan{static_cast<std::size_t>(start), static_cast<std::size_t>(end)});
                                        return SQLITE_OK;
                                      });
    if (rc != SQLITE_OK) throw SQLiteConnection::errorForResultCode(rc);
    return found;
  }

 private:
  struct TokenizerDeleter {
    void (*destroy)(Fts5Tokenizer*);
    void operator()(Fts5Tokenizer* tokenizer) const noexcept { destroy(tokenizer); }
  };

  // Declared first so that it is closed after the tokenizer it provided is deleted.
  std::unique_ptr<SQLiteConnection> connection_;
  fts5_tokenizer methods_{};
  std::unique_ptr<Fts5Tokenizer, TokenizerDeleter> tokenizer_{nullptr, TokenizerDeleter{nullptr}};
  std::mutex mutex_;  // guards the use of tokenizer_
};

// Character classes are learnt a block at a time, so that a text in one script costs the
// tokenizer a few short calls and no table of the whole code space.
constexpr char32_t kClassBlockSize = 1024;
constexpr char32_t kClassBlockCount = 0x110000 / kClassBlockSize;

bool isSurrogate(char32_t scalar) { return scalar >= 0xD800 && scalar <= 0xDFFF; }

// Each character of the block is shown to the tokenizer twice: after a blank, where only a token
// character starts a token, and after the letter a, where a token character or a folded
// diacritic goes on with that letter's token.
std::array<IndexCharacterClass, kClassBlockSize> learnClassBlock(IndexTokenizer& tokenizer, char32_t first) {
  std::string alone;
  std::string following;
  std::array<std::size_t, kClassBlockSize> aloneAt{};
  std::array<std::size_t, kClassBlockSize> followingEnd{};
  for (char32_t i = 0; i < kClassBlockSize; ++i) {
    if (isSurrogate(first + i)) continue;
    const std::string scalar = platform::fromScalars(std::u32string(1, first + i));
    alone += ' ';
    aloneAt[i] = alone.size();
    alone += scalar;
    following += " a";
    following += scalar;
    followingEnd[i] = following.size();
  }
  std::array<bool, kClassBlockSize> starts{};
  std::array<bool, kClassBlockSize> goesOn{};
  const std::vector<TokenSpan> aloneTokens = tokenizer.tokens(alone);
  const std::vector<TokenSpan> followingTokens = tokenizer.tokens(following);
  // Both token lists are in text order, as are the characters' offsets.
  std::size_t next = 0;
  std::size_t nextFollowing = 0;
  for (char32_t i = 0; i < kClassBlockSize; ++i) {
    if (isSurrogate(first + i)) continue;
    while (next < aloneTokens.size() && aloneTokens[next].start < aloneAt[i]) ++next;
    starts[i] = next < aloneTokens.size() && aloneTokens[next].start == aloneAt[i];
    while (nextFollowing < followingTokens.size() && followingTokens[nextFollowing].end < followingEnd[i]) {
      ++nextFollowing;
    }
    goesOn[i] = nextFollowing < followingTokens.size() && followingTokens[nextFollowing].end == followingEnd[i];
  }
  std::array<IndexCharacterClass, kClassBlockSize> classes{};
  for (char32_t i = 0; i < kClassBlockSize; ++i) {
    classes[i] = starts[i]   ? IndexCharacterClass::tokenCharacter
                 : goesOn[i] ? IndexCharacterClass::foldedDiacritic
                             : IndexCharacterClass::separator;
  }
  return classes;
}

class IndexCharacterClasses {
 public:
  IndexCharacterClass of(IndexTokenizer& tokenizer, char32_t scalar) {
    if (scalar >= 0x110000 || isSurrogate(scalar)) return IndexCharacterClass::separator;
    const char32_t block = scalar / kClassBlockSize;
    // A failed attempt leaves the flag unset, so the next call tries again.
    std::call_once(learnt_[block], [&] {
      blocks_[block] = std::make_unique<const std::array<IndexCharacterClass, kClassBlockSize>>(
          learnClassBlock(tokenizer, block * kClassBlockSize));
    });
    return (*blocks_[block])[scalar % kClassBlockSize];
  }

 private:
  std::array<std::once_flag, kClassBlockCount> learnt_;
  // Each written once, under its flag.
  std::array<std::unique_ptr<const std::array<IndexCharacterClass, kClassBlockSize>>, kClassBlockCount> blocks_;
};

IndexTokenizer& sharedTokenizer() {
  // Never destroyed: the server exits without waiting for tool calls still running, which may be
  // splitting a query while static objects are torn down. A failed construction is tried again
  // by the next call.
  static IndexTokenizer* const tokenizer = new IndexTokenizer();
  return *tokenizer;
}

}  // namespace

std::vector<TokenSpan> indexTokens(std::string_view text) { return sharedTokenizer().tokens(text); }

IndexCharacterClass indexCharacterClass(char32_t scalar) {
  // Never destroyed, like the tokenizer it learns from.
  static IndexCharacterClasses* const classes = new IndexCharacterClasses();
  return classes->of(sharedTokenizer(), scalar);
}

}  // namespace tavro::memory
