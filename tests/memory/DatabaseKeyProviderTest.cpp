/*
 * Tests DatabaseKeyProvider, which loads the database key from a DatabaseKeyStoring store or, when
 * none is stored, draws 32 random bytes and adds them, and FileDatabaseKeyStore, which keeps that
 * key in a file under the state home. A scripted in-memory store makes the add lose a race, so the
 * provider must reload and use the winner's key, and keys of any length but 32 are refused. The
 * file tests cover permissions, refusal of anything at the key path other than a regular file, and
 * two processes that start together ending with one key.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "memory/DatabaseKeyProvider.h"
#include "memory/FileDatabaseKeyStore.h"
#include "platform/Files.h"
#include "tests/support/FileMode.h"
#include "tests/support/TempHome.h"

namespace tavro::memory {
namespace {

namespace fs = std::filesystem;

// An in-memory key store whose add can be scripted to lose a race.
class ScriptedKeyStore : public DatabaseKeyStoring {
 public:
  // Unset means no key, while an empty string is a stored key of length 0.
  std::optional<std::string> stored;
  // Runs inside storeKey before the add; may store a competitor's key.
  std::function<void()> beforeAdd;
  // Count calls so tests can see a reload after a lost race and that no add happened.
  int loads = 0;
  int adds = 0;

  std::optional<std::string> loadKey() override {
    ++loads;
    return stored;
  }
  void storeKey(const std::string& key) override {
    ++adds;
    if (beforeAdd) beforeAdd();
    // An add never replaces a key; duplicateItem makes the provider load again.
    if (stored) throw DatabaseKeyStoreError::duplicateItem();
    stored = key;
  }
};

// Returns count copies of fill so created keys are predictable; calls, if given, counts uses.
DatabaseKeyProvider::RandomBytes fixedRandom(char fill, int* calls = nullptr) {
  return [fill, calls](std::size_t count) {
    if (calls) ++*calls;
    return std::string(count, fill);
  };
}

// Returns the error f throws; the value after ADD_FAILURE only satisfies the return type.
template <class F>
DatabaseKeyProviderError providerErrorOf(F&& f) {
  try {
    f();
  } catch (const DatabaseKeyProviderError& error) {
    return error;
  }
  ADD_FAILURE() << "no DatabaseKeyProviderError was thrown";
  return DatabaseKeyProviderError::keychain(1);
}

// The second provider, with another random source, returns the stored key: random bytes are drawn
// once and the store sees one add.
TEST(DatabaseKeyProviderTest, CreatesOnceThenReturnsTheStoredKey) {
  auto store = std::make_shared<ScriptedKeyStore>();
  int randomCalls = 0;
  DatabaseKeyProvider provider(store, fixedRandom('r', &randomCalls));
  EXPECT_EQ(provider.loadOrCreateKey(), std::string(32, 'r'));
  EXPECT_EQ(store->stored, std::string(32, 'r'));
  DatabaseKeyProvider second(store, fixedRandom('x', &randomCalls));
  EXPECT_EQ(second.loadOrCreateKey(), std::string(32, 'r'));
  EXPECT_EQ(randomCalls, 1);
  EXPECT_EQ(store->adds, 1);
}

TEST(DatabaseKeyProviderTest, StoredKeyOfWrongLengthFailsAndStaysUnchanged) {
  // Length 0 shows an empty stored key is an error, not a missing key to replace.
  for (std::size_t length : {0u, 16u, 31u, 33u}) {
    auto store = std::make_shared<ScriptedKeyStore>();
    store->stored = std::string(length, 's');
    DatabaseKeyProvider provider(store, fixedRandom('r'));
    EXPECT_EQ(providerErrorOf([&] { provider.loadOrCreateKey(); }),
              DatabaseKeyProviderError::invalidStoredKeyLength(static_cast<std::int64_t>(length)));
    EXPECT_EQ(store->stored, std::string(length, 's'));
    EXPECT_EQ(store->adds, 0);
  }
}

TEST(DatabaseKeyProviderTest, LosingTheRaceUsesTheWinnersKey) {
  auto store = std::make_shared<ScriptedKeyStore>();
  // The competitor's key lands just before this add, so the add throws duplicateItem and the
  // second load (loads == 2) returns the 'w' key.
  store->beforeAdd = [&] { store->stored = std::string(32, 'w'); };
  DatabaseKeyProvider provider(store, fixedRandom('r'));
  EXPECT_EQ(provider.loadOrCreateKey(), std::string(32, 'w'));
  EXPECT_EQ(store->loads, 2);

  // The winner's key is checked like any stored key.
  auto shortWinner = std::make_shared<ScriptedKeyStore>();
  shortWinner->beforeAdd = [&] { shortWinner->stored = std::string(16, 'w'); };
  DatabaseKeyProvider shortProvider(shortWinner, fixedRandom('r'));
  EXPECT_EQ(providerErrorOf([&] { shortProvider.loadOrCreateKey(); }),
            DatabaseKeyProviderError::invalidStoredKeyLength(16));
}

// When the add reports a duplicate but the reload still finds no key, the provider fails with a
// keychain error.
TEST(DatabaseKeyProviderTest, DuplicateWithoutKeyOnReloadFails) {
  class AlwaysDuplicate : public DatabaseKeyStoring {
   public:
    std::optional<std::string> loadKey() override { return std::nullopt; }
    void storeKey(const std::string&) override { throw DatabaseKeyStoreError::duplicateItem(); }
  };
  DatabaseKeyProvider provider(std::make_shared<AlwaysDuplicate>(), fixedRandom('r'));
  EXPECT_EQ(providerErrorOf([&] { provider.loadOrCreateKey(); }), DatabaseKeyProviderError::keychain(-25299));
}

// A throwing source passes its error on; 8 random bytes get the same length error as a bad stored
// key, and nothing reaches the store.
TEST(DatabaseKeyProviderTest, RandomFailuresStoreNothing) {
  auto store = std::make_shared<ScriptedKeyStore>();
  DatabaseKeyProvider failing(store, [](std::size_t) -> std::string {
    throw DatabaseKeyProviderError::randomGeneration(-1);
  });
  EXPECT_EQ(providerErrorOf([&] { failing.loadOrCreateKey(); }), DatabaseKeyProviderError::randomGeneration(-1));
  DatabaseKeyProvider shortRandom(store, [](std::size_t) { return std::string(8, 'r'); });
  EXPECT_EQ(providerErrorOf([&] { shortRandom.loadOrCreateKey(); }),
            DatabaseKeyProviderError::invalidStoredKeyLength(8));
  EXPECT_EQ(store->adds, 0);
  EXPECT_FALSE(store->stored);
}

TEST(DatabaseKeyProviderTest, DefaultRandomBytesAreFreshAndOfTheRightLength) {
  std::string a = DatabaseKeyProvider::defaultRandomBytes(32);
  std::string b = DatabaseKeyProvider::defaultRandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

using test::modeOf;

std::string contentsOf(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class FileDatabaseKeyStoreTest : public ::testing::Test {
 protected:
  // The key file's fixed location below the test's temporary state home.
  std::filesystem::path keyFile() const {
    return home_.stateHome() / "Tavro" / "keychain" / "norvane.conversation-database" / "sqlcipher-key";
  }
  test::TempHome home_;
};

TEST_F(FileDatabaseKeyStoreTest, AddsOnceWithOwnerOnlyPermissions) {
  EXPECT_EQ(FileDatabaseKeyStore::defaultKeyFile(), keyFile());
  FileDatabaseKeyStore store;
  EXPECT_FALSE(store.loadKey());

  // NUL and 0xff bytes require the file to be read and written as raw bytes.
  std::string key(32, '\0');
  key[5] = '\xff';
  store.storeKey(key);
  EXPECT_EQ(store.loadKey(), key);
  EXPECT_EQ(modeOf(keyFile()), 0600u);
  // Each folder from the key's own up to, but not including, the state home is owner-only.
  for (auto folder = keyFile().parent_path(); folder != home_.stateHome(); folder = folder.parent_path()) {
    EXPECT_EQ(modeOf(folder), 0700u) << folder;
  }

  // A second add fails and leaves the first key in the file.
  EXPECT_THROW(store.storeKey(std::string(32, 'z')), DatabaseKeyStoreError);
  EXPECT_EQ(contentsOf(keyFile()), key);
  // No temporary file is left behind, whether the add won or lost.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(keyFile().parent_path())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"sqlcipher-key"});
}

TEST_F(FileDatabaseKeyStoreTest, ProviderUsesTheFileAndNeverReplacesIt) {
  // The default provider uses the file store: the first call creates the file, the next reads the
  // same key.
  std::string first = DatabaseKeyProvider().loadOrCreateKey();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(contentsOf(keyFile()), first);
  EXPECT_EQ(DatabaseKeyProvider().loadOrCreateKey(), first);

  // A 16-byte key file fails every open and stays as it is.
  platform::atomicWriteFile(keyFile(), std::string(16, 'k'), 0600);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(providerErrorOf([] { DatabaseKeyProvider().loadOrCreateKey(); }),
              DatabaseKeyProviderError::invalidStoredKeyLength(16));
  }
  EXPECT_EQ(contentsOf(keyFile()), std::string(16, 'k'));
}

TEST_F(FileDatabaseKeyStoreTest, KeyAndFoldersLeftOpenToOthersAreRestricted) {
  const auto folder = keyFile().parent_path();
  const auto keychain = folder.parent_path();
  // Loosens the three folders to 0755 and the key, if present, to 0644.
  const auto openEverything = [&] {
    for (const auto& path : {home_.stateHome() / "Tavro", keychain, folder}) fs::permissions(path, fs::perms(0755));
    if (fs::exists(keyFile())) fs::permissions(keyFile(), fs::perms(0644));
  };

  // A key found readable by others is restricted on load and stays the same key.
  platform::createDirectories(folder, 0755);
  const std::string key(32, 'k');
  platform::atomicWriteFile(keyFile(), key, 0644);
  openEverything();
  // Loading tightens the key to 0600 and both inner folders to 0700 without changing the key.
  EXPECT_EQ(DatabaseKeyProvider().loadOrCreateKey(), key);
  EXPECT_EQ(contentsOf(keyFile()), key);
  EXPECT_EQ(modeOf(keyFile()), 0600u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(keychain), 0700u);
  // The state folder's Tavro/ also holds the logs; it is not the key store's to restrict.
  EXPECT_EQ(modeOf(home_.stateHome() / "Tavro"), 0755u);

  // Open folders without a key: the key created in them is private too.
  fs::remove(keyFile());
  openEverything();
  EXPECT_EQ(DatabaseKeyProvider().loadOrCreateKey().size(), 32u);
  EXPECT_EQ(modeOf(keyFile()), 0600u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(keychain), 0700u);
}

TEST_F(FileDatabaseKeyStoreTest, OnlyAMissingFileMeansNoKey) {
  platform::createDirectories(keyFile().parent_path(), 0700);
  const auto elsewhere = home_.root() / "elsewhere";
  {
    std::ofstream(elsewhere) << std::string(32, 'e');
  }
  struct Obstacle {
    const char* name;
    std::function<void()> make;
  };
  // Each obstacle puts something other than a regular file at the key path, or a file where its
  // folder belongs; none may be taken for a missing key.
  const std::vector<Obstacle> obstacles = {
      {"symbolic link", [&] { std::filesystem::create_symlink(elsewhere, keyFile()); }},
      {"folder", [&] { std::filesystem::create_directory(keyFile()); }},
      // Opening a FIFO for reading would wait for a writer forever.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(keyFile().c_str(), 0600), 0); }},
      {"file where a folder belongs",
       [&] {
         std::filesystem::remove_all(keyFile().parent_path());
         std::ofstream(keyFile().parent_path()) << "x";
       }},
  };
  for (const Obstacle& obstacle : obstacles) {
    SCOPED_TRACE(obstacle.name);
    obstacle.make();
    EXPECT_THROW(FileDatabaseKeyStore().loadKey(), platform::FileSystemError);
    // The provider must not go on to create a second key.
    EXPECT_THROW(DatabaseKeyProvider().loadOrCreateKey(), platform::FileSystemError);
    // Clears the obstacle and recreates the folder so each case starts from the same state.
    std::filesystem::remove_all(home_.stateHome() / "Tavro");
    platform::createDirectories(keyFile().parent_path(), 0700);
  }
  EXPECT_EQ(contentsOf(elsewhere), std::string(32, 'e'));
}

// In each of ten rounds two forked children, held at a pipe until released together, run the
// default provider on a fresh state home and send back their keys, which must match each other and
// the file.
TEST_F(FileDatabaseKeyStoreTest, ConcurrentProcessesEndWithOneKey) {
  for (int round = 0; round < 10; ++round) {
    std::filesystem::remove_all(home_.stateHome());
    int start[2];
    int results[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int child = 0; child < 2; ++child) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(start[1]);
        char go;
        // Blocks until the parent writes; exit codes 2, 3 and 4 mark a failed read, a thrown error
        // and a short write.
        if (::read(start[0], &go, 1) != 1) ::_exit(2);
        std::string key;
        try {
          key = DatabaseKeyProvider().loadOrCreateKey();
        } catch (...) {
          ::_exit(3);
        }
        ::_exit(::write(results[1], key.data(), key.size()) == 32 ? 0 : 4);
      }
      children.push_back(pid);
    }
    ::close(start[0]);
    ::close(results[1]);
    ASSERT_EQ(::write(start[1], "gg", 2), 2);  // release both at once
    ::close(start[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::string both(64, '\0');
    // Both children have exited, so the pipe holds both 32-byte keys in arrival order.
    ASSERT_EQ(::read(results[0], both.data(), 64), 64);
    ::close(results[0]);
    EXPECT_EQ(both.substr(0, 32), both.substr(32));
    EXPECT_EQ(contentsOf(keyFile()), both.substr(0, 32));
  }
}

}  // namespace
}  // namespace tavro::memory
