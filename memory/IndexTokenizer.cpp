// The full-text index's tokenizer, reached outside any store.

#include "memory/IndexTokenizer.h"

#include <sqlite3.h>

#include <climits>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "memory/SQLiteConnection.h"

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

IndexTokenizer& sharedTokenizer() {
  // Never destroyed: the server exits without waiting for tool calls still running, which may be
  // splitting a query while static objects are torn down. A failed construction is tried again
  // by the next call.
  static IndexTokenizer* const tokenizer = new IndexTokenizer();
  return *tokenizer;
}

}  // namespace

std::vector<TokenSpan> indexTokens(std::string_view text) { return sharedTokenizer().tokens(text); }

}  // namespace tavro::memory
