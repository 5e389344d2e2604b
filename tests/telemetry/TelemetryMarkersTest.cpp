/*
 * Checks the small records telemetry keeps in the user defaults file between runs: the run marker,
 * the pending and unsent session events, the upload counters and the install identifier. Reopening
 * the same file through restarted() stands in for the next launch, so each value must survive on
 * disk and not just in one handle. The last test forks a second process to show that writes from
 * both processes merge into the one file.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/UUID.h"
#include "telemetry/TelemetryIdentity.h"
#include "telemetry/TelemetryRunMarker.h"
#include "telemetry/TelemetrySchema.h"
#include "telemetry/TelemetrySessionMarker.h"
#include "telemetry/TelemetryUploadCounters.h"
#include "tests/support/TempHome.h"

namespace tavro::telemetry {
namespace {

using platform::Json;
using TelemetryProjection::PreviousExit;

constexpr double kAt = 1'773'044'102'000.0;

TelemetryValue label(const char* text) { return TelemetryValue::label(text); }

// Every marker lives in the user defaults file; "restarting" the app means new handles on it.
class TelemetryMarkersTest : public ::testing::Test {
 protected:
  test::TempHome home_;
  platform::UserDefaults defaults_ = platform::UserDefaults::standard();

  // Opens a new handle on the same file, so reads through it see only what was written to disk.
  platform::UserDefaults restarted() const { return platform::UserDefaults(defaults_.fileURL()); }
};

TEST_F(TelemetryMarkersTest, RunMarkerTellsACrashFromACleanExit) {
  // With no earlier run the result is unknown. A beginRun without a matching endRun makes the next
  // beginRun report unclean.
  EXPECT_EQ(TelemetryRunMarker::beginRun(defaults_), PreviousExit::unknown);  // first run ever
  // The run crashes: no endRun.
  EXPECT_EQ(TelemetryRunMarker::beginRun(restarted()), PreviousExit::unclean);
  TelemetryRunMarker::endRun(defaults_);
  EXPECT_EQ(TelemetryRunMarker::beginRun(restarted()), PreviousExit::clean);
  // The write made through the restarted handle is visible through the original one.
  EXPECT_EQ(defaults_.object(TelemetryRunMarker::defaultsKey), Json(true));
}

TEST_F(TelemetryMarkersTest, SessionMarkerHoldsAnInterruptedEventUntilTheSessionStops) {
  using TelemetrySessionMarker::observe;
  using TelemetrySessionMarker::take;

  observe("session_start", {{"session_destination", "focusedApp"}}, kAt, defaults_);
  observe("session_stop", {}, kAt + 5000, defaults_);
  EXPECT_EQ(take(defaults_), std::nullopt);

  // A session that crashes after its stop request: the next start finds it.
  observe("session_start", {{"session_destination", "callCapture"}}, kAt, defaults_);
  observe("conversation_store_write_failed", {{"error_category", "metadata_write_failed"}}, kAt, defaults_);
  observe("app_focus_changed", {}, kAt, defaults_);
  // Only the stop request changes the pending event. Its time becomes the event's time,
  // callCapture maps to call_transcription, the text "0" becomes integer 0, and the menu source
  // becomes ended_by user. The other events between start and stop leave it as it was.
  observe("voice_dictation_stop_requested",
          {{"session_destination", "callCapture"}, {"final_output_chars", "0"}, {"delivery_success", "true"},
           {"stop_source", "menu"}},
          kAt + 7250, defaults_);
  const std::optional<TelemetryEvent> pending = take(restarted());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->name, "session_interrupted");
  EXPECT_NEAR(pending->occurredAt, kAt + 7250, 0.01);
  EXPECT_EQ(pending->properties, (TelemetryProperties{{"phase", label("stopping")},
                                                      {"destination", label("call_transcription")},
                                                      {"char_count", TelemetryValue::integer(0)},
                                                      {"ended_by", label("user")}}));
  EXPECT_TRUE(TelemetryProjection::validated(*pending));
  EXPECT_EQ(take(defaults_), std::nullopt);  // taken once

  // A store failure of the writer ends the pending session as well; a crash while recording
  // leaves the "recording" phase.
  observe("session_start", {}, kAt, defaults_);
  // A stop_write_failed store error clears the pending session, whereas the earlier
  // metadata_write_failed did not.
  observe("conversation_store_write_failed", {{"error_category", "stop_write_failed"}}, kAt, defaults_);
  EXPECT_EQ(take(defaults_), std::nullopt);
  observe("session_start", {}, kAt, defaults_);
  EXPECT_EQ(take(defaults_)->properties,
            (TelemetryProperties{{"phase", label("recording")}, {"destination", label("other")}}));

  // A damaged value is removed and reported as nothing.
  defaults_.set(TelemetrySessionMarker::defaultsKey, platform::UserDefaults::dataValue("{not json"));
  // Taking a damaged value returns nothing and also removes the key.
  EXPECT_EQ(take(defaults_), std::nullopt);
  EXPECT_EQ(defaults_.object(TelemetrySessionMarker::defaultsKey), std::nullopt);

  // A time that cannot be encoded keeps the earlier pending event.
  observe("session_start", {}, kAt, defaults_);
  // An infinite time cannot be encoded, so this observe stores nothing, and the first start's time
  // survives.
  observe("session_start", {}, std::numeric_limits<double>::infinity(), defaults_);
  EXPECT_NEAR(take(defaults_)->occurredAt, kAt, 0.01);
}

TEST_F(TelemetryMarkersTest, UnsentListKeepsTheEightNewestInOrder) {
  EXPECT_TRUE(TelemetrySessionMarker::takeUnsent(defaults_).empty());
  // Nine events are kept, each through a fresh handle. The oldest drops out, so the survivors are
  // i = 2 through 9, oldest first.
  for (int i = 1; i <= 9; ++i) {
    TelemetrySessionMarker::keepUnsent(
        {"session_interrupted", kAt + i * 1000.0, {{"phase", label("recording")}, {"destination", label("other")}}},
        restarted());
  }
  const std::vector<TelemetryEvent> unsent = TelemetrySessionMarker::takeUnsent(defaults_);
  ASSERT_EQ(unsent.size(), 8u);
  for (std::size_t i = 0; i < unsent.size(); ++i) EXPECT_NEAR(unsent[i].occurredAt, kAt + (i + 2) * 1000.0, 0.01);
  EXPECT_TRUE(TelemetrySessionMarker::takeUnsent(defaults_).empty());

  // A damaged list counts as empty when kept to and reads as empty when taken.
  defaults_.set(TelemetrySessionMarker::unsentDefaultsKey, platform::UserDefaults::dataValue("[1]"));
  // Keeping onto a damaged list starts a new list, so only this event remains.
  TelemetrySessionMarker::keepUnsent({"session_interrupted", kAt, {}}, defaults_);
  EXPECT_EQ(TelemetrySessionMarker::takeUnsent(defaults_).size(), 1u);
  defaults_.set(TelemetrySessionMarker::unsentDefaultsKey, platform::UserDefaults::dataValue("[1]"));
  EXPECT_TRUE(TelemetrySessionMarker::takeUnsent(defaults_).empty());
  EXPECT_EQ(defaults_.object(TelemetrySessionMarker::unsentDefaultsKey), std::nullopt);
}

TEST_F(TelemetryMarkersTest, UploadCountersAccumulateUntilTaken) {
  using TelemetryUploadCounters::Counts;
  TelemetryUploadCounters::add(2, 0, defaults_);
  // add(dropped, failed). The negative failed count adds nothing, and the failed key is never
  // written while its total stays zero. take returns the totals and resets them.
  TelemetryUploadCounters::add(2, -1, restarted());
  EXPECT_EQ(defaults_.object(TelemetryUploadCounters::failedDefaultsKey), std::nullopt);
  EXPECT_EQ(TelemetryUploadCounters::take(defaults_), (Counts{4, 0}));
  EXPECT_EQ(TelemetryUploadCounters::take(defaults_), (Counts{0, 0}));

  defaults_.set(TelemetryUploadCounters::droppedDefaultsKey, Json("many"));
  defaults_.set(TelemetryUploadCounters::failedDefaultsKey, Json(std::numeric_limits<std::int64_t>::max() - 1));
  // A non-integer stored count reads as 0, giving 1. The failed count stops at the int64 maximum
  // instead of overflowing past it.
  TelemetryUploadCounters::add(1, 5, defaults_);
  EXPECT_EQ(TelemetryUploadCounters::take(defaults_), (Counts{1, std::numeric_limits<std::int64_t>::max()}));
}

TEST_F(TelemetryMarkersTest, InstallIdentifierIsMadeOnceAndKept) {
  // An empty stored identifier is replaced with a new upper-case UUID, while any non-empty text is
  // returned unchanged.
  defaults_.set(TelemetryIdentity::installIDDefaultsKey, Json(""));
  const std::string first = TelemetryIdentity::installID(defaults_);
  ASSERT_TRUE(platform::parseUUID(first));
  EXPECT_EQ(platform::formatUUID(*platform::parseUUID(first)), first);  // upper-case form
  EXPECT_EQ(TelemetryIdentity::installID(restarted()), first);
  defaults_.set(TelemetryIdentity::installIDDefaultsKey, Json("kept-as-is"));
  EXPECT_EQ(TelemetryIdentity::installID(defaults_), "kept-as-is");
}

// Two processes asking first at the same moment agree on one identifier, and their other writes
// survive.
TEST_F(TelemetryMarkersTest, ConcurrentWritersInTwoProcessesLoseNothing) {
  constexpr int kRounds = 40;
  int pipeFDs[2];
  ASSERT_EQ(::pipe(pipeFDs), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  const bool isChild = child == 0;
  std::string identifier;
  try {
    identifier = TelemetryIdentity::installID(defaults_);
    for (int i = 0; i < kRounds; ++i) {
      // The child adds only dropped counts and the parent only failed ones, so each total should
      // reach kRounds exactly.
      TelemetryUploadCounters::add(isChild ? 1 : 0, isChild ? 0 : 1, defaults_);
      defaults_.set((isChild ? "child-" : "parent-") + std::to_string(i), Json(i));
    }
  } catch (...) {
    // The child must not return into the test framework, so any failure ends it with status 1.
    if (isChild) ::_exit(1);
    throw;
  }
  if (isChild) {
    // _exit ends the child without unwinding, so the fixture's destructors and the framework's
    // teardown run only in the parent.
    [[maybe_unused]] const ssize_t written = ::write(pipeFDs[1], identifier.data(), identifier.size());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char childIdentifier[64] = {};
  // A UUID in text form is 36 characters, and the zeroed buffer leaves the string terminated.
  ASSERT_EQ(::read(pipeFDs[0], childIdentifier, sizeof childIdentifier), 36);
  ::close(pipeFDs[0]);
  ::close(pipeFDs[1]);
  EXPECT_EQ(std::string(childIdentifier), identifier);

  // Both totals and every key from both processes survive, so neither process's writes overwrote
  // the other's.
  EXPECT_EQ(TelemetryUploadCounters::take(defaults_), (TelemetryUploadCounters::Counts{kRounds, kRounds}));
  const Json stored = defaults_.dictionary();
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_TRUE(stored.contains("child-" + std::to_string(i)));
    EXPECT_TRUE(stored.contains("parent-" + std::to_string(i)));
  }
}

}  // namespace
}  // namespace tavro::telemetry
