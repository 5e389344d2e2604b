#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "memory/MemoryModel.h"
#include "platform/ProcessEnvironment.h"
#include "telemetry/TelemetryEvent.h"

namespace tavro::telemetry {

// The per-user JSON-lines file through which usage events pass from their producers (every MCP
// server process, the desktop app) to the desktop app's uploader. One event per line in the ISO
// 8601 time coding (whole seconds), at most kMaxBytes bytes in all. Beside it, the extended
// attribute "user.norvane.dropped" (8 bytes, little-endian signed) counts the events refused
// because the file was full.
//
// Every operation runs synchronously on the caller's thread and opens its own descriptors:
// it creates the folder (0700), opens it without following a symbolic link and requires it to
// be the user's (then sets 0700), opens "spool.jsonl" in it without following a link or blocking
// on a FIFO and requires a regular file of the user with one hard link (then sets 0600), takes an
// exclusive flock (non-blocking attempts every 2 ms for up to 1 s), deletes every claim file
// "spool-<UUID>.claim" in the folder, does its work and releases everything. Because each call
// locks through its own open file description, the lock orders calls of one process as well as
// of different processes. At the first step that fails the operation does nothing and returns
// its default; no operation throws, logs or reports.
//
// Thread-safe: the instance holds only constants.
class TelemetrySpool final {
 public:
  using Announcer = std::function<void()>;

  static constexpr std::string_view fillingNotificationName = "norvane.telemetry.spool-filling";
  static constexpr std::string_view directoryOverrideEnvironmentKey = "TAVRO_TELEMETRY_SPOOL_DIR";
  static constexpr std::string_view fileName = "spool.jsonl";
  // Linux keeps user attributes in the "user." namespace.
  static constexpr std::string_view droppedAttributeName = "user.norvane.dropped";
  // The cap of the file and of one line, line feed included.
  static constexpr std::int64_t kMaxBytes = 262'144;
  // An append that takes the file from below this size to this size or more announces filling.
  static constexpr std::int64_t kFillingThreshold = 131'072;
  // Accepted age of an event, now minus its time, both ends included.
  static constexpr double kEarliestAgeSeconds = -60;
  static constexpr double kLatestAgeSeconds = 604'800;

  // `fileURL` nothing means defaultFileURL(process environment), resolved here. `announceFilling`
  // is called after an append that crossed kFillingThreshold, after the lock is released, on the
  // appending thread; it must be safe on any thread, and what it throws is ignored.
  TelemetrySpool(std::optional<std::filesystem::path> fileURL, Announcer announceFilling);
  TelemetrySpool(const TelemetrySpool&) = delete;
  TelemetrySpool& operator=(const TelemetrySpool&) = delete;

  // The process-wide spool at the default location, created on first use (thread-safe) and never
  // destroyed, so tool calls still running while the process exits can use it. Its announcer
  // does nothing: Linux has no notification centre the desktop app listens on. Creating it opens
  // no file and never fails.
  static TelemetrySpool& shared();

  // "spool.jsonl" in $TAVRO_TELEMETRY_SPOOL_DIR when `environment` holds it non-empty (taken as
  // it is, nothing expanded), else under "Tavro/telemetry" in the Application Support folder
  // (platform::applicationSupportDirectory), or in the temporary folder when there is no home.
  static std::filesystem::path defaultFileURL(const platform::Environment& environment);

  const std::filesystem::path& fileURL() const { return fileURL_; }

  // Records one event; `now` is the caller's current time. Drops it silently when the schema
  // check rejects it, its time is outside kEarliestAgeSeconds...kLatestAgeSeconds of `now`, it
  // cannot be encoded (a non-finite number) or its line is longer than kMaxBytes, or the file
  // cannot be opened safely or locked. Under the lock: a file over kMaxBytes, or whose first line
  // is unreadable or outside the age window, is emptied first; a line that would take the file
  // past kMaxBytes is counted in the dropped attribute instead of written; a write that fails
  // part-way is cut back off, so a partial line never glues the next event to itself.
  void append(const TelemetryEvent& event, memory::TimePoint now) const noexcept;

  // The events of the file that decode, pass the schema check and lie in the age window, in file
  // order; then empties the file (also when it was over the cap, unread). Leaves the dropped
  // count alone. An empty list when the lock is not taken (the file is then untouched).
  std::vector<TelemetryEvent> drain(memory::TimePoint now) const noexcept;

  // Returns and removes the dropped count; a missing, malformed or negative attribute reads as 0
  // and stays. 0 when the lock is not taken.
  std::int64_t takeDropped() const noexcept;

  // Empties the file and removes the dropped count.
  void discard() const noexcept;

 private:
  template <class Body>
  bool withLock(Body&& body) const noexcept;

  std::filesystem::path fileURL_;
  Announcer announceFilling_;
};

}  // namespace tavro::telemetry
