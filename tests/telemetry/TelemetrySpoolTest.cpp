/*
 * Exercises TelemetrySpool, a per-user file of event lines that append, drain, takeDropped and
 * discard each reach under a lock. append validates each event and keeps times from seven days
 * back to one minute ahead. It empties the file first when the head line is stale, unreadable or
 * too long, and refuses lines that would pass kMaxBytes, counting them in an extended attribute.
 * It calls the announcement callback when a line crosses kFillingThreshold; drain returns the
 * readable fresh lines and empties the file. Further tests cover claim files, links, FIFOs,
 * owners, the lock timeout, a cut-short write and two concurrent processes.
 */
#include "telemetry/TelemetrySpool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>

#include "tests/support/FileMode.h"
#include "tests/support/TempHome.h"

namespace tavro::telemetry {
namespace {

namespace fs = std::filesystem;

// 2026-03-09T08:15:02Z
constexpr double kNow = 1'773'044'102'000.0;
// Event times are in milliseconds, so the offsets below are counts of kSecond.
constexpr double kSecond = 1000.0;
const std::string kAttribute(TelemetrySpool::droppedAttributeName);

// The key parameter lets a test pass a key the schema drops ("extra") or give each process its own
// key; the default is an integer property that app_launched keeps.
TelemetryEvent launched(std::int64_t n, double at = kNow, const char* key = "uploads_dropped") {
  return {"app_launched", at, {{key, TelemetryValue::integer(n)}}};
}

// The exact bytes one append writes for an event: its ISO 8601 encoding plus a line feed, which
// the content comparisons match byte for byte.
std::string lineOf(const TelemetryEvent& event) { return encode(event, TelemetryTimeCoding::iso8601) + "\n"; }

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using test::modeOf;

// Reads the dropped counter straight from the file, returning nullopt when the attribute is absent
// or getxattr fails, for example when the stored value is longer than the 64-byte buffer.
std::optional<std::string> attributeOf(const fs::path& path) {
  char bytes[64];
  const ssize_t length = ::getxattr(path.c_str(), kAttribute.c_str(), bytes, sizeof bytes);
  if (length < 0) return std::nullopt;
  return std::string(bytes, static_cast<std::size_t>(length));
}

// Encodes a count as eight bytes, least significant first, the form the counter is compared in; a
// negative value goes through its two's-complement bits, so -3 gives FD followed by seven FF
// bytes.
std::string littleEndian(std::int64_t value) {
  std::string bytes(8, '\0');
  auto bits = static_cast<std::uint64_t>(value);
  for (char& byte : bytes) {
    byte = static_cast<char>(bits & 0xFF);
    bits >>= 8;
  }
  return bytes;
}

class TelemetrySpoolTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the temporary home exists before spool_ resolves
  // its default path, and file_ and folder_ read that path only after spool_ is built.
  test::TempHome home_;
  std::atomic<int> announcements_{0};
  // nullopt selects the default location; the callback only counts filling announcements.
  TelemetrySpool spool_{std::nullopt, [this] { ++announcements_; }};
  fs::path file_ = spool_.fileURL();
  fs::path folder_ = file_.parent_path();

  // A file of exactly `size` bytes: a fresh first line, then filler lines.
  void writeSpoolOfSize(std::size_t size, const std::string& firstLine = lineOf(launched(1))) {
    // Trace for size 10 with a 4-byte first line: room is 6, so one filler of 5 x's and a line
    // feed ends exactly on 10; each filler ends in a line feed because it takes room - 1 bytes,
    // capped at 999.
    fs::create_directories(folder_);
    std::string content = firstLine;
    while (content.size() < size) {
      const std::size_t room = size - content.size();
      content += std::string(std::min<std::size_t>(room - 1, 999), 'x') + "\n";
    }
    // Trims the file when the first line alone is longer than size.
    content.resize(size);
    // Truncates, so content left by an earlier loop iteration cannot lengthen the file.
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << content;
  }

  // Probes, on a throwaway file, whether the folder's file system takes user extended attributes,
  // so the counter checks can be skipped where nothing can be stored.
  bool supportsAttributes() {
    fs::create_directories(folder_);
    const fs::path probe = folder_ / "probe";
    std::ofstream(probe) << "";
    const bool supported = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return supported;
  }

  void setAttribute(const std::string& bytes) {
    // ASSERT inside a void helper returns from the helper only; the calling test carries on after
    // recording the failure.
    ASSERT_EQ(::setxattr(file_.c_str(), kAttribute.c_str(), bytes.data(), bytes.size(), 0), 0);
  }
};

TEST_F(TelemetrySpoolTest, DefaultLocationHonoursTheOverrideUnlessEmpty) {
  // With no override the file sits under the temporary home's data folder.
  const fs::path standard = home_.dataHome() / "Tavro" / "telemetry" / "spool.jsonl";
  EXPECT_EQ(file_, standard);
  // The override is used as given: the tilde is not expanded.
  EXPECT_EQ(TelemetrySpool::defaultFileURL({{"TAVRO_TELEMETRY_SPOOL_DIR", "/x/~y"}}), fs::path("/x/~y/spool.jsonl"));
  // An empty override counts as none.
  EXPECT_EQ(TelemetrySpool::defaultFileURL({{"TAVRO_TELEMETRY_SPOOL_DIR", ""}}), standard);
  // shared() is only compared with itself, so this checks that its path is stable, not which
  // folder it names.
  EXPECT_EQ(TelemetrySpool::shared().fileURL(), TelemetrySpool::shared().fileURL());
  EXPECT_FALSE(fs::exists(folder_));  // creating a spool touches nothing
}

TEST_F(TelemetrySpoolTest, AppendKeepsCheckedEventsInsideTheAgeWindowAndDrainReturnsThemOnce) {
  spool_.append(launched(1, kNow + 60 * kSecond), kNow);         // one minute ahead: kept
  spool_.append(launched(2, kNow + 61 * kSecond), kNow);         // further ahead: dropped
  spool_.append(launched(3, kNow - 604'800 * kSecond), kNow);    // seven days old: kept
  spool_.append(launched(4, kNow - 604'801 * kSecond), kNow);    // older: dropped
  spool_.append({"session_start", kNow, {}}, kNow);              // not in the vocabulary
  spool_.append(launched(5, kNow + 999, "extra"), kNow);         // kept, reduced to its schema

  // The first append created the folder and the file with owner-only permissions.
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(file_), 0600u);
  // The 999 ms of the last event are cut when its time is written, which is why its drained copy
  // below carries kNow exactly.
  EXPECT_EQ(contentOf(file_).find(".999"), std::string::npos);  // whole seconds

  const std::vector<TelemetryEvent> drained = spool_.drain(kNow);
  ASSERT_EQ(drained.size(), 3u);
  EXPECT_EQ(drained[0], launched(1, kNow + 60 * kSecond));
  EXPECT_EQ(drained[1], launched(3, kNow - 604'800 * kSecond));
  // "extra" was dropped, and the time lost its milliseconds.
  EXPECT_EQ(drained[2], (TelemetryEvent{"app_launched", kNow, {}}));
  // Drain empties the file in place rather than deleting it, so the second drain finds nothing.
  EXPECT_EQ(fs::file_size(file_), 0u);
  EXPECT_TRUE(spool_.drain(kNow).empty());
  // Three short lines stay far below the filling threshold.
  EXPECT_EQ(announcements_, 0);
}

TEST_F(TelemetrySpoolTest, DrainSkipsDamagedUnknownAndStaleLines) {
  fs::create_directories(folder_);
  // The damaged rows are a line eight days old, text that is not JSON, an empty line, an unknown
  // event name, a truncated object and a final line with no line feed; only the two intact fresh
  // lines come back.
  std::ofstream(file_, std::ios::binary)
      << lineOf(launched(1, kNow - 8 * 86'400 * kSecond)) << "not json\n\n"
      << lineOf({"session_start", kNow, {}}) << lineOf(launched(2)) << R"({"event":"app_launched","ts":)" << "\n"
      << lineOf(launched(3)) << lineOf(launched(4)).substr(0, 30);  // a last line without its line feed
  EXPECT_EQ(spool_.drain(kNow), (std::vector<TelemetryEvent>{launched(2), launched(3)}));
  EXPECT_EQ(fs::file_size(file_), 0u);

  // A file past kMaxBytes is truncated without being parsed, so even its fresh first line is lost.
  writeSpoolOfSize(TelemetrySpool::kMaxBytes + 1);  // over the cap: emptied unread
  EXPECT_TRUE(spool_.drain(kNow).empty());
  EXPECT_EQ(fs::file_size(file_), 0u);
}

// Only the first line decides. A head more than seven days old, more than a minute ahead, not an
// event, with no line feed in the first 4096 bytes, or longer than that even when fresh, empties
// the file. The fresh line after it is lost along with the rest.
TEST_F(TelemetrySpoolTest, AStaleOrUnreadableFirstLineEmptiesTheFileBeforeTheAppend) {
  const std::string fresh = lineOf(launched(1));
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"eight days old", lineOf(launched(1, kNow - 8 * 86'400 * kSecond)) + fresh},
      {"more than a minute ahead", lineOf(launched(1, kNow + 61 * kSecond)) + fresh},
      {"not an event", "{}\n" + fresh},
      {"no line feed in the first 4096 bytes", std::string(5000, ' ') + fresh},
      {"a fresh first line of 5000 bytes",
       R"({"event":"app_launched","ts":"2026-03-09T08:15:02Z","props":{"pad":")" + std::string(4900, 'p') +
           "\"}}\n" + fresh},
  };
  // Each row starts from a fresh file; create_directories does nothing when the folder already
  // exists.
  for (const auto& c : cases) {
    fs::create_directories(folder_);
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << c.content;
    spool_.append(launched(9), kNow);
    // The file holds only the new line, so it was emptied before the write and not after it.
    EXPECT_EQ(contentOf(file_), lineOf(launched(9))) << c.name;
  }
  // A fresh first line keeps what follows.
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << fresh << "damaged\n";
  spool_.append(launched(9), kNow);
  // Append does not inspect lines after the first; the damaged one would only be skipped later by
  // drain.
  EXPECT_EQ(contentOf(file_), fresh + "damaged\n" + lineOf(launched(9)));
}

TEST_F(TelemetrySpoolTest, AFullFileRefusesAndCountsWhatDoesNotFit) {
  const std::string line = lineOf(launched(7));
  // Exactly reaching the cap is allowed.
  writeSpoolOfSize(TelemetrySpool::kMaxBytes - line.size());
  spool_.append(launched(7), kNow);
  EXPECT_EQ(fs::file_size(file_), static_cast<std::uintmax_t>(TelemetrySpool::kMaxBytes));

  // One byte past it is not.
  spool_.append(launched(7), kNow);
  // Each of the two refused appends adds one to the counter.
  spool_.append(launched(7), kNow);
  EXPECT_EQ(fs::file_size(file_), static_cast<std::uintmax_t>(TelemetrySpool::kMaxBytes));
  // Placed after the size checks so those run on every file system; only the counter checks are
  // skipped.
  if (!supportsAttributes()) GTEST_SKIP() << "no user extended attributes here; refusals go uncounted";
  EXPECT_EQ(attributeOf(file_), littleEndian(2));
  // takeDropped returns the count and removes the attribute, so the next call reads zero.
  EXPECT_EQ(spool_.takeDropped(), 2);
  EXPECT_EQ(attributeOf(file_), std::nullopt);
  EXPECT_EQ(spool_.takeDropped(), 0);

  // A file over the cap is emptied by the next append, which leaves the count alone.
  writeSpoolOfSize(TelemetrySpool::kMaxBytes + 1);
  // A preset count of 5 shows that emptying an over-cap file is not counted as a refusal.
  setAttribute(littleEndian(5));
  spool_.append(launched(7), kNow);
  EXPECT_EQ(contentOf(file_), line);
  EXPECT_EQ(attributeOf(file_), littleEndian(5));

  // discard empties the file and removes the counter together.
  spool_.discard();
  EXPECT_EQ(fs::file_size(file_), 0u);
  EXPECT_EQ(attributeOf(file_), std::nullopt);
}

// A value that is not eight bytes long, is negative or is zero reads as zero and is left in place;
// the next refusal then replaces it with one. The largest value is returned and removed. A refusal
// on top of the largest value keeps it there rather than wrapping.
TEST_F(TelemetrySpoolTest, MalformedDroppedCountsReadAsZeroAndRestartAtOne) {
  if (!supportsAttributes()) GTEST_SKIP() << "no user extended attributes here";
  const struct {
    const char* name;
    std::string stored;
    std::int64_t taken;           // what takeDropped reads (and whether it removes it)
    std::string afterRefusal;     // the attribute after one refused line
  } cases[] = {
      {"four bytes", "\x01\x00\x00\x00", 0, littleEndian(1)},
      {"negative", littleEndian(-3), 0, littleEndian(1)},
      {"largest", littleEndian(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max(),
       littleEndian(std::numeric_limits<std::int64_t>::max())},
      {"zero", littleEndian(0), 0, littleEndian(1)},
  };
  for (const auto& c : cases) {
    // A file exactly at the cap makes the append at the end of each row a refusal.
    writeSpoolOfSize(TelemetrySpool::kMaxBytes);
    setAttribute(c.stored);
    EXPECT_EQ(spool_.takeDropped(), c.taken) << c.name;
    // A zero read leaves the stored bytes untouched; a nonzero read removes the attribute.
    EXPECT_EQ(attributeOf(file_), c.taken == 0 ? std::optional(c.stored) : std::nullopt) << c.name;
    // Restored because a nonzero read removed it, so every row refuses on top of the same starting
    // value.
    setAttribute(c.stored);
    spool_.append(launched(7), kNow);
    EXPECT_EQ(attributeOf(file_), c.afterRefusal) << c.name;
  }
}

// The announcement fires when an append's end moves from below kFillingThreshold to at or above
// it, and not when the append starts there already or ends short of it.
TEST_F(TelemetrySpoolTest, AnnouncesFillingOnceWhenAnAppendCrossesTheThreshold) {
  const std::string line = lineOf(launched(7));
  writeSpoolOfSize(TelemetrySpool::kFillingThreshold - line.size());  // this append ends exactly on it
  spool_.append(launched(7), kNow);
  EXPECT_EQ(announcements_, 1);
  spool_.append(launched(7), kNow);  // starts at the threshold
  EXPECT_EQ(announcements_, 1);

  writeSpoolOfSize(TelemetrySpool::kFillingThreshold - line.size() - 1);  // ends one byte short
  spool_.append(launched(7), kNow);
  EXPECT_EQ(announcements_, 1);

  // Emptied first (stale head), the append stays far below the threshold.
  writeSpoolOfSize(200'000, lineOf(launched(1, kNow - 8 * 86'400 * kSecond)));
  spool_.append(launched(7), kNow);
  EXPECT_EQ(announcements_, 1);
}

TEST_F(TelemetrySpoolTest, EveryLockedAccessRemovesClaimFilesAndOnlyThose) {
  // Removed names are spool-, a UUID in either letter case, then .claim; the kept names differ in
  // the middle part, the prefix or the suffix.
  fs::create_directories(folder_);
  const char* const removed[] = {"spool-3F2504E0-4F89-41D3-9A0C-0305E82C3301.claim",
                                 "spool-3f2504e0-4f89-41d3-9a0c-0305e82c3301.claim"};
  const char* const kept[] = {"spool-not-a-uuid.claim", "other-3F2504E0-4F89-41D3-9A0C-0305E82C3301.claim",
                              "spool-3F2504E0-4F89-41D3-9A0C-0305E82C3301.claimed", "spool-.claim"};
  // Each operation gets a fresh set of claim files, so the checks show that each of the four
  // operations clears them on its own.
  for (const auto& operation : std::vector<std::function<void()>>{
           [&] { spool_.append(launched(1), kNow); }, [&] { spool_.drain(kNow); },
           [&] { spool_.takeDropped(); }, [&] { spool_.discard(); }}) {
    for (const char* name : removed) std::ofstream(folder_ / name) << "";
    for (const char* name : kept) std::ofstream(folder_ / name) << "";
    operation();
    for (const char* name : removed) EXPECT_FALSE(fs::exists(folder_ / name)) << name;
    for (const char* name : kept) EXPECT_TRUE(fs::exists(folder_ / name)) << name;
  }
}

TEST_F(TelemetrySpoolTest, UnsafeFoldersAndFilesMakeEveryOperationANoOp) {
  // A target outside the spool folder, checked to stay empty so that nothing is written through a
  // link.
  const fs::path elsewhere = home_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  // Under each unsafe setup, append must write nothing, and drain and takeDropped must return
  // empty and zero.
  const auto expectNoOp = [&](const char* name) {
    spool_.append(launched(1), kNow);
    EXPECT_TRUE(spool_.drain(kNow).empty()) << name;
    EXPECT_EQ(spool_.takeDropped(), 0) << name;
    EXPECT_FALSE(fs::exists(elsewhere / "spool.jsonl")) << name;
  };

  // The folder is a symbolic link.
  fs::create_directories(folder_.parent_path());
  // The folder path itself becomes a link to the outside target.
  fs::create_directory_symlink(elsewhere, folder_);
  expectNoOp("folder link");
  fs::remove(folder_);

  // The file is a symbolic link, a FIFO (which must not hang us) or has a second link.
  fs::create_directories(folder_);
  fs::create_symlink(elsewhere / "spool.jsonl", file_);
  expectNoOp("file link");
  fs::remove(file_);
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  expectNoOp("fifo");
  fs::remove(file_);
  std::ofstream(file_) << lineOf(launched(1));
  // Gives the file a second name outside the folder, making its link count two.
  fs::create_hard_link(file_, home_.root() / "second-name");
  expectNoOp("second link");
  // Not even drain emptied the file with two links.
  EXPECT_EQ(contentOf(file_), lineOf(launched(1)));
  fs::remove(home_.root() / "second-name");

  // Changing owners needs root; without it the test ends here after the link checks.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder another owner";
  // 65534 serves only as a uid other than the test's own; first the folder and then only the file
  // belong to it, and append must write nothing in either case.
  ASSERT_EQ(::chown(folder_.c_str(), 65534, 65534), 0);
  spool_.append(launched(2), kNow);
  EXPECT_EQ(contentOf(file_), lineOf(launched(1)));
  // Gives the folder back so that only the file's owner differs in the second check.
  ASSERT_EQ(::chown(folder_.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);
  spool_.append(launched(2), kNow);
  EXPECT_EQ(contentOf(file_), lineOf(launched(1)));
}

TEST_F(TelemetrySpoolTest, WaitsForTheLockUpToASecondThenDropsTheEvent) {
  spool_.append(launched(1), kNow);
  {
    // flock locks taken through separate opens of a file conflict even inside one process, so the
    // spool cannot lock while this descriptor holds the exclusive lock.
    const int holder = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // append waits up to about a second and then drops the event, which is why launched(2) is
    // missing from the drain.
    spool_.append(launched(2), kNow);  // gives up
    // Closing the descriptor after 100 ms releases the lock well inside the wait, so launched(3)
    // is written.
    std::thread release([holder] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::close(holder);
    });
    spool_.append(launched(3), kNow);  // waits for the holder
    release.join();
  }
  EXPECT_EQ(spool_.drain(kNow), (std::vector<TelemetryEvent>{launched(1), launched(3)}));
}

// A write cut short (here by the file-size limit) must not leave half a line that the next
// event would be glued to.
TEST_F(TelemetrySpoolTest, AWriteCutShortLeavesNoPartialLineBehind) {
  // The parent writes one line first, so the limit set in the child lies just past the file's
  // current size.
  spool_.append(launched(1), kNow);
  const std::string before = contentOf(file_);
  // The child appends under a file-size limit of the current size plus 10 bytes, shorter than one
  // line, so its write stops part way.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, writing past the limit fails with an error instead of killing the
    // child.
    const rlimit limit{before.size() + 10, before.size() + 10};
    // Exit status 2 makes the parent's status check fail if the limit could not be set.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    // The _exit that follows lets the child skip the fixture's teardown and gtest's exit handling.
    spool_.append(launched(2), kNow);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Whatever part of the line reached the file was removed, leaving the parent's line alone.
  EXPECT_EQ(contentOf(file_), before);
  spool_.append(launched(3), kNow);
  // The next append starts on a clean line boundary, so both events read back.
  EXPECT_EQ(spool_.drain(kNow), (std::vector<TelemetryEvent>{launched(1), launched(3)}));
  EXPECT_EQ(announcements_, 0);
}

TEST_F(TelemetrySpoolTest, TwoProcessesAppendingAtOnceLoseAndTearNothing) {
  constexpr int kEvents = 1000;
  // Both processes run the append loop after fork against the same file, so their appends contend
  // for the lock.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  const bool isChild = child == 0;
  // Each process marks its events with its own key.
  const char* key = isChild ? "uploads_failed" : "uploads_dropped";
  for (int i = 0; i < kEvents; ++i) spool_.append(launched(i, kNow, key), kNow);
  // The child leaves without teardown, so only the parent checks the result.
  if (isChild) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::vector<TelemetryEvent> drained = spool_.drain(kNow);
  // 2000 lines mean that no append was lost or refused.
  ASSERT_EQ(drained.size(), 2u * kEvents);
  std::set<std::pair<std::string, std::int64_t>> seen;
  // Starting at -1 lets the first value, 0, pass the increasing check.
  std::map<std::string, std::int64_t> last{{"uploads_failed", -1}, {"uploads_dropped", -1}};
  for (const TelemetryEvent& event : drained) {
    // A torn or merged line would fail to parse or would not hold exactly one property.
    ASSERT_EQ(event.properties.size(), 1u);
    const auto& [name, value] = *event.properties.begin();
    seen.emplace(name, *value.integerValue());
    EXPECT_GT(*value.integerValue(), last[name]) << "each process's events stay in its order";
    last[name] = *value.integerValue();
  }
  // Every key and value pair is distinct, so no line was written twice.
  EXPECT_EQ(seen.size(), 2u * kEvents);
  // No refusal was counted.
  EXPECT_EQ(spool_.takeDropped(), 0);
}

}  // namespace
}  // namespace tavro::telemetry
