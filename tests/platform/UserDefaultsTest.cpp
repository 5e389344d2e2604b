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
#include <limits>
#include <string>

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;

using test::modeOf;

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
  for (const char* content : {"not json", "[1, 2]", "", "{\"a\": "}) {
    std::ofstream(defaults_.fileURL(), std::ios::trunc) << content;
    EXPECT_TRUE(defaults_.dictionary().empty()) << content;
  }

  defaults_.set("kept", Json(1));
  EXPECT_THROW(defaults_.set("bad", Json(std::nan(""))), JSONWriteError);
  EXPECT_THROW(defaults_.update([](Json&) { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(defaults_.dictionary(), (Json{{"kept", 1}}));

  // A symbolic link planted as the file is neither read nor written through.
  std::ofstream(home_.root() / "elsewhere.json") << R"({"planted": true})";
  fs::remove(defaults_.fileURL());
  fs::create_symlink(home_.root() / "elsewhere.json", defaults_.fileURL());
  EXPECT_EQ(defaults_.object("planted"), std::nullopt);
  defaults_.set("after", Json(1));
  EXPECT_EQ(defaults_.dictionary(), (Json{{"after", 1}}));
  std::ifstream planted(home_.root() / "elsewhere.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(planted), {}), R"({"planted": true})");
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
