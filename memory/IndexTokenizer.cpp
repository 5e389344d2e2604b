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
  IndexTokenizer() {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    connection_.reset(raw);
    if (opened != SQLITE_OK) throw SQLiteConnection::errorForResultCode(opened);

    fts5_api* api = nullptr;
    sqlite3_stmt* rawStatement = nullptr;
    int rc = sqlite3_prepare_v2(connection_.get(), "SELECT fts5(?1)", -1, &rawStatement, nullptr);
    const std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(rawStatement);
    if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(statement.get(), 1, &api, "fts5_api_ptr", nullptr);
    if (rc == SQLITE_OK && sqlite3_step(statement.get()) != SQLITE_ROW) rc = sqlite3_errcode(connection_.get());
    if (rc == SQLITE_OK && api == nullptr) rc = SQLITE_ERROR;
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
  struct ConnectionCloser {
    void operator()(sqlite3* connection) const noexcept { sqlite3_close(connection); }
  };
  struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
  };
  struct TokenizerDeleter {
    void (*destroy)(Fts5Tokenizer*);
    void operator()(Fts5Tokenizer* tokenizer) const noexcept { destroy(tokenizer); }
  };

  // Declared first so that it is closed after the tokenizer it provided is deleted.
  std::unique_ptr<sqlite3, ConnectionCloser> connection_;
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
