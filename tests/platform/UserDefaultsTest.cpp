#include "platform/UserDefaults.h"

#include "platform/Files.h"
#include "tests/support/FileMode.h"
#include "tests/support/TempHome.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <string>

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;

using test::modeOf;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> entriesOf(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Runs `body` in a child process as the user `uid` and returns its exit status: 255 when the
// child could not become that user, -1 when it did not exit normally.
int runAs(uid_t uid, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(255);
    int status = 1;
    try {
      status = body();
    } catch (...) {
    }
    ::_exit(status);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class UserDefaultsTest : public ::testing::Test {
 protected:
  test::TempHome home_;
  UserDefaults defaults_ = UserDefaults::standard();
};

TEST_F(UserDefaultsTest, StandardStoreLivesUnderTheConfigFolderAndStoresTypedValues) {
  EXPECT_EQ(defaults_.fileURL(), home_.configHome() / "Tavro" / "user-defaults.json");
  EXPECT_EQ(defaults_.object("missing"), std::nullopt);  // no file yet

  defaults_.set("flag", Json(true));
  defaults_.set("count", Json(std::int64_t{7}));
  defaults_.set("seconds", Json(2.0));
  defaults_.set("text", Json("NO"));
  defaults_.set("blob", UserDefaults::dataValue(std::string("\x00\xFF{}", 4)));

  // A second handle reads the file afresh.
  const UserDefaults other(defaults_.fileURL());
  EXPECT_EQ(other.object("flag"), Json(true));
  EXPECT_TRUE(other.object("count")->is_number_integer());
  EXPECT_TRUE(other.object("seconds")->is_number_float());  // a double stays a double
  EXPECT_EQ(other.object("text"), Json("NO"));
  EXPECT_EQ(UserDefaults::dataFrom(*other.object("blob")), std::string("\x00\xFF{}", 4));
  EXPECT_EQ(UserDefaults::dataFrom(Json("AAAA")), std::nullopt);
  EXPECT_EQ(UserDefaults::dataFrom(Json{{"$data", "not base64!"}}), std::nullopt);

  other.remove("text");
  EXPECT_EQ(defaults_.object("text"), std::nullopt);
  EXPECT_EQ(defaults_.dictionary().size(), 4u);

  EXPECT_EQ(modeOf(home_.configHome() / "Tavro"), 0700u);
  EXPECT_EQ(modeOf(defaults_.fileURL()), 0600u);
  fs::path lock = defaults_.fileURL();
  lock += ".lock";
  EXPECT_EQ(modeOf(lock), 0600u);
}

TEST_F(UserDefaultsTest, UnreadableFilesReadAsEmptyAndFailedWritesChangeNothing) {
  fs::create_directories(defaults_.fileURL().parent_path());
  EXPECT_EQ(defaults_.dictionaryIfReadable(), Json::object());  // no file: knowably empty
  // A writer starting from an empty object would drop whatever the unreadable file holds.
  for (const char* content : {"not json", "[1, 2]", "", "{\"a\": "}) {
    std::ofstream(defaults_.fileURL(), std::ios::trunc) << content;
    EXPECT_TRUE(defaults_.dictionary().empty()) << content;
    EXPECT_EQ(defaults_.dictionaryIfReadable(), std::nullopt) << content;
    EXPECT_THROW(defaults_.set("a", Json(1)), FileSystemError) << content;
    EXPECT_EQ(readFile(defaults_.fileURL()), content);
  }

  fs::remove(defaults_.fileURL());
  defaults_.set("kept", Json(1));
  EXPECT_THROW(defaults_.set("bad", Json(std::nan(""))), JSONWriteError);
  EXPECT_THROW(defaults_.update([](Json&) { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(defaults_.dictionary(), (Json{{"kept", 1}}));
}

// GNU Stow makes relative links and home-manager chains of them: readers follow the whole chain
// and writers replace its final file, so every link and the user's other settings stay.
TEST_F(UserDefaultsTest, AChainOfRelativeLinksIsReadAndWrittenThrough) {
  const fs::path config = defaults_.fileURL().parent_path();
  const fs::path dotfiles = home_.root() / "dotfiles" / "tavro";
  const fs::path store = home_.root() / "store";
  for (const fs::path& folder : {config, dotfiles, store}) fs::create_directories(folder);
  std::ofstream(store / "settings.json") << R"({"theme": "dark"})";
  fs::create_symlink("../../store/settings.json", dotfiles / "user-defaults.json");
  fs::create_symlink("../../dotfiles/tavro/user-defaults.json", defaults_.fileURL());

  EXPECT_EQ(defaults_.object("theme"), Json("dark"));
  defaults_.set("count", Json(1));

  EXPECT_EQ(fs::read_symlink(defaults_.fileURL()), "../../dotfiles/tavro/user-defaults.json");
  EXPECT_EQ(fs::read_symlink(dotfiles / "user-defaults.json"), "../../store/settings.json");
  EXPECT_EQ(parseJSON(readFile(store / "settings.json")), (Json{{"count", 1}, {"theme", "dark"}}));
  EXPECT_EQ(modeOf(store / "settings.json"), 0600u);
  // The lock stays beside the link; the temporary file was made beside the target and is gone.
  EXPECT_EQ(entriesOf(config), (std::set<std::string>{"user-defaults.json", "user-defaults.json.lock"}));
  EXPECT_EQ(entriesOf(store), std::set<std::string>{"settings.json"});
}

// home-manager links into the Nix store, whose files root owns: an ordinary user reads the
// settings there (the opt-out among them) but never replaces root's file.
TEST_F(UserDefaultsTest, AnOrdinaryUserReadsRootsLinkedFileButDoesNotReplaceIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  fs::permissions(home_.root(), fs::perms(0711));  // let the ordinary user reach in
  const fs::path store = home_.root() / "store";
  const fs::path config = home_.root() / "nobody-config";
  fs::create_directories(store);
  fs::permissions(store, fs::perms(0755));
  fs::create_directories(config);
  const std::string stored = R"({"telemetryEnabled": false})";
  std::ofstream(store / "settings.json") << stored;
  fs::permissions(store / "settings.json", fs::perms(0444));
  fs::create_symlink(store / "settings.json", config / "user-defaults.json");
  ASSERT_EQ(::chown(config.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::lchown((config / "user-defaults.json").c_str(), kNobody, kNobody), 0);

  const int status = runAs(kNobody, [&] {
    const UserDefaults linked(config / "user-defaults.json");
    if (linked.object("telemetryEnabled") != Json(false)) return 10;
    try {
      linked.set("theme", Json("dark"));
      return 11;
    } catch (const FileSystemError& error) {
      return error.errorNumber() == EACCES ? 0 : 12;
    }
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(store / "settings.json"), stored);
  EXPECT_TRUE(fs::is_symlink(config / "user-defaults.json"));
  EXPECT_EQ(entriesOf(store), std::set<std::string>{"settings.json"});
}

TEST_F(UserDefaultsTest, AHomelessStoreReadsEmptyAndRefusesWrites) {
  const UserDefaults homeless{fs::path()};
  EXPECT_TRUE(homeless.dictionary().empty());
  EXPECT_THROW(homeless.set("a", Json(1)), FileSystemError);
}

// Writers in different processes: each keeps its own keys, and read-modify-write through update
// loses no increment.
TEST_F(UserDefaultsTest, ConcurrentWritersInTwoProcessesLoseNothing) {
  constexpr int kRounds = 50;
  auto work = [&](const std::string& prefix) {
    for (int i = 0; i < kRounds; ++i) {
      defaults_.set(prefix + std::to_string(i), Json(i));
      defaults_.update([](Json& dictionary) {
        dictionary["shared"] = dictionary.value("shared", std::int64_t{0}) + 1;
      });
    }
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      work("child-");
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  work("parent-");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const Json stored = defaults_.dictionary();
  EXPECT_EQ(stored.value("shared", 0), 2 * kRounds);
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(stored.value("child-" + std::to_string(i), -1), i);
    EXPECT_EQ(stored.value("parent-" + std::to_string(i), -1), i);
  }
  for (const auto& entry : fs::directory_iterator(defaults_.fileURL().parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace tavro::platform
