/*
 * Appends validated events as ISO 8601 JSON lines to a capped spool file and hands them back to
 * the uploader, with each operation run under an exclusive file lock. withLock prepares the folder
 * and file, takes the lock, voids stale claim files and passes the locked descriptor to a body;
 * append, drain, takeDropped and discard each supply such a body. The file and an 8-byte extended
 * attribute holding the dropped count are the only shared state, and the instance keeps just its
 * path and announcer. Events are checked by the schema and the age window both when written and
 * when read back.
 */
#include "telemetry/TelemetrySpool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>

#include "platform/FileLock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/UUID.h"
#include "telemetry/TelemetrySchema.h"

namespace tavro::telemetry {

namespace {

// The first line must end within this many bytes for firstLineIsFresh to judge it; a longer first
// line counts as stale.
constexpr std::size_t kFirstLineProbeBytes = 4096;
// openSpoolFile makes at most this many open attempts, retrying only on ENOENT.
constexpr int kCreationAttempts = 4;
constexpr auto kLockWait = std::chrono::seconds(1);
constexpr platform::LockBackoff kLockRetry{.firstNap = std::chrono::milliseconds(2),
                                           .longestNap = std::chrono::milliseconds(2)};
constexpr std::string_view kClaimPrefix = "spool-";
constexpr std::string_view kClaimSuffix = ".claim";

bool isWithinAgeWindow(memory::TimePoint occurredAt, memory::TimePoint now) {
  // The difference is in milliseconds, so the second limits are scaled by 1000: an event 61 s
  // ahead of now gives -61000, which is below -60000 and refused.
  const double ageMilliseconds = now - occurredAt;
  return ageMilliseconds >= TelemetrySpool::kEarliestAgeSeconds * 1000 &&
         ageMilliseconds <= TelemetrySpool::kLatestAgeSeconds * 1000;
}

bool isClaimFileName(std::string_view name) {
  // Requires at least one character between prefix and suffix, so "spool-.claim" is never taken
  // for a claim.
  if (name.size() <= kClaimPrefix.size() + kClaimSuffix.size()) return false;
  if (!name.starts_with(kClaimPrefix) || !name.ends_with(kClaimSuffix)) return false;
  const std::string_view middle =
      name.substr(kClaimPrefix.size(), name.size() - kClaimPrefix.size() - kClaimSuffix.size());
  return platform::parseUUID(middle).has_value();
}

// Claim files belong to an uploader that held the lock before us; whoever holds it now owns
// the spool, so their claims are void.
void removeClaimFiles(int directory) {
  // A fresh descriptor for the folder is opened because fdopendir takes ownership of it and
  // closedir closes it, which leaves the caller's directory descriptor open.
  const int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  // Names are collected first and removed only after the listing is closed, so the removals do not
  // disturb readdir.
  std::vector<std::string> claims;
  while (const dirent* entry = ::readdir(entries)) {
    if (isClaimFileName(entry->d_name)) claims.emplace_back(entry->d_name);
  }
  ::closedir(entries);
  for (const std::string& name : claims) {
    try {
      platform::removeFile(directory, name);
    } catch (const platform::FileSystemError&) {
      // A claim that stays is void all the same.
    }
  }
}

platform::FileDescriptor openSpoolFile(int directory, const std::filesystem::path& name) {
  // The loop ends only by returning, either an open descriptor or an invalid one that withLock
  // treats as failure.
  for (int attempt = 1;; ++attempt) {
    try {
      return platform::openOwnedRegularFile(directory, name, O_RDWR | O_APPEND | O_CREAT, 0600,
                                            platform::HardLinks::exactlyOne);
    } catch (const platform::FileSystemError& error) {
      // ENOENT with O_CREAT means the folder entry went away under us; that race is worth a retry.
      if (error.errorNumber() != ENOENT || attempt >= kCreationAttempts) return platform::FileDescriptor();
    }
  }
}

std::optional<std::int64_t> readDroppedCount(int fd) {
  unsigned char bytes[8];
  const ssize_t length =
      ::fgetxattr(fd, std::string(TelemetrySpool::droppedAttributeName).c_str(), bytes, sizeof bytes);
  // A missing attribute, or one of any other length, reads as no count.
  if (length != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  std::uint64_t value = 0;
  // Bytes are assembled least significant first: bytes {5,1,0,0,0,0,0,0} give 5 + 256 = 261.
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return static_cast<std::int64_t>(value);
}

void setDroppedCount(std::int64_t count, int fd) {
  const std::string name(TelemetrySpool::droppedAttributeName);
  // A count below 1 is stored as the attribute's absence.
  if (count < 1) {
    ::fremovexattr(fd, name.c_str());
    return;
  }
  unsigned char bytes[8];
  std::uint64_t value = static_cast<std::uint64_t>(count);
  // Writes the value little-endian, the layout readDroppedCount expects.
  for (unsigned char& byte : bytes) {
    byte = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
  ::fsetxattr(fd, name.c_str(), bytes, sizeof bytes, 0);
}

bool firstLineIsFresh(int fd, memory::TimePoint now) {
  char bytes[kFirstLineProbeBytes];
  ssize_t length;
  do {
    length = ::pread(fd, bytes, sizeof bytes, 0);
  } while (length < 0 && errno == EINTR);
  // An empty file or a read error counts as not fresh, which makes writeLine empty the file.
  if (length < 1) return false;
  const std::string_view probe(bytes, static_cast<std::size_t>(length));
  const std::size_t lineFeed = probe.find('\n');
  if (lineFeed == std::string_view::npos) return false;
  // Only the first line is judged here; drain checks every line again when it reads them back.
  const std::optional<TelemetryEvent> first = decode(probe.substr(0, lineFeed), TelemetryTimeCoding::iso8601);
  return first && isWithinAgeWindow(first->occurredAt, now);
}

// Returns whether the append took the file across the filling threshold.
bool writeLine(int fd, memory::TimePoint now, std::string_view line) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  std::int64_t size = status.st_size;
  // Emptying discards the old lines instead of refusing the new one, so a stale or oversized file
  // does not block appends; the dropped count is kept.
  if (size > TelemetrySpool::kMaxBytes || (size >= 1 && !firstLineIsFresh(fd, now))) {
    if (::ftruncate(fd, 0) != 0) return false;
    size = 0;
  }
  const auto length = static_cast<std::int64_t>(line.size());
  // With kMaxBytes 262144, a file of 262100 bytes and a 100-byte line give 262200, so the line is
  // counted as dropped instead of written.
  if (size + length > TelemetrySpool::kMaxBytes) {
    const std::optional<std::int64_t> stored = readDroppedCount(fd);
    std::int64_t count = 1;
    if (stored && *stored >= 0) {
      // The count stops at the largest int64 instead of wrapping; a negative stored value restarts
      // at 1.
      count = *stored == std::numeric_limits<std::int64_t>::max() ? *stored : *stored + 1;
    }
    setDroppedCount(count, fd);
    return false;
  }
  try {
    platform::writeAll(fd, line, TelemetrySpool::fileName);
  } catch (const platform::FileSystemError&) {
    // A partial line without its line feed would swallow the next event into one undecodable
    // line; cut the file back to where this append began (we hold the lock, so nobody wrote
    // after it).
    [[maybe_unused]] const int ignored = ::ftruncate(fd, size);
    return false;
  }
  // True only for the append that crosses: 131000 bytes plus a 100-byte line gives 131100, past
  // 131072; the next append starts above the threshold and gives false.
  return size < TelemetrySpool::kFillingThreshold && size + length >= TelemetrySpool::kFillingThreshold;
}

// Reads exactly `size` bytes from the start, or nothing when the file ends early or fails.
std::optional<std::string> readWhole(int fd, std::int64_t size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Each read continues at the offset already reached and resumes after EINTR; a zero read (end
    // of file) or any other error gives up.
    const ssize_t length = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (length > 0) {
      done += static_cast<std::size_t>(length);
    } else if (length < 0 && errno == EINTR) {
      continue;
    } else {
      return std::nullopt;
    }
  }
  return bytes;
}

}  // namespace

TelemetrySpool::TelemetrySpool(std::optional<std::filesystem::path> fileURL, Announcer announceFilling)
    : fileURL_(fileURL ? std::move(*fileURL) : defaultFileURL(platform::processEnvironment())),
      announceFilling_(std::move(announceFilling)) {}

TelemetrySpool& TelemetrySpool::shared() {
  // Never destroyed: the server exits without waiting for tool calls that may still append.
  static TelemetrySpool* const spool = new TelemetrySpool(std::nullopt, [] {});
  return *spool;
}

std::filesystem::path TelemetrySpool::defaultFileURL(const platform::Environment& environment) {
  // An empty override value is ignored and the default location used.
  if (auto it = environment.find(std::string(directoryOverrideEnvironmentKey));
      it != environment.end() && !it->second.empty()) {
    return std::filesystem::path(it->second) / fileName;
  }
  std::filesystem::path base;
  try {
    base = platform::applicationSupportDirectory();
  } catch (...) {
    std::error_code error;
    base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
  }
  return base / "Tavro" / "telemetry" / fileName;
}

template <class Body>
bool TelemetrySpool::withLock(Body&& body) const noexcept {
  try {
    std::filesystem::path folder = fileURL_.parent_path();
    // A bare file name has no parent path, so the current folder is used.
    if (folder.empty()) folder = ".";
    platform::createDirectories(folder, 0700);

    platform::FileDescriptor directory = platform::openOwnedFolder(folder);
    // The mode is set through the opened descriptor, so it applies to the folder that was just
    // checked rather than to whatever the path names afterwards.
    if (::fchmod(directory.get(), 0700) != 0) return false;

    platform::FileDescriptor file = openSpoolFile(directory.get(), fileURL_.filename());
    if (!file.valid()) return false;
    if (::fchmod(file.get(), 0600) != 0) return false;

    std::optional<platform::FileLock> lock =
        platform::FileLock::acquireWithin(std::move(file), kLockWait, kLockRetry, fileURL_);
    if (!lock) return false;
    // Claims are cleared only once the lock is held, when this call owns the spool.
    removeClaimFiles(directory.get());
    body(lock->fd());
    // true is returned only after the body has run; every earlier failure gives false without
    // calling it.
    return true;
  } catch (...) {
    // Telemetry never fails its caller.
    return false;
  }
}

void TelemetrySpool::append(const TelemetryEvent& event, memory::TimePoint now) const noexcept {
  bool crossedFillingThreshold = false;
  try {
    const std::optional<TelemetryEvent> checked = TelemetryProjection::validated(event);
    // Checked before any file access, so rejected or out-of-window events never take the lock.
    if (!checked || !isWithinAgeWindow(checked->occurredAt, now)) return;
    std::string line = encode(*checked, TelemetryTimeCoding::iso8601);
    line += '\n';
    // A line over the cap could not fit even in an empty file, so it is dropped without being
    // counted.
    if (static_cast<std::int64_t>(line.size()) > kMaxBytes) return;
    withLock([&](int fd) { crossedFillingThreshold = writeLine(fd, now, line); });
  } catch (...) {
    return;
  }
  // The announcer runs after withLock has returned, so the lock is no longer held.
  if (crossedFillingThreshold && announceFilling_) {
    try {
      announceFilling_();
    } catch (...) {
      // The notice is best effort.
    }
  }
}

std::vector<TelemetryEvent> TelemetrySpool::drain(memory::TimePoint now) const noexcept {
  std::vector<TelemetryEvent> events;
  try {
    const bool done = withLock([&](int fd) {
      struct stat status {};
      // An fstat failure leaves the body without emptying the file, and the call still yields an
      // empty list.
      if (::fstat(fd, &status) != 0) return;
      // An over-cap file is not read, but it is still emptied below.
      if (status.st_size >= 1 && status.st_size <= kMaxBytes) {
        if (std::optional<std::string> bytes = readWhole(fd, status.st_size)) {
          std::string_view rest(*bytes);
          while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view piece = rest.substr(0, end);
            // A last piece without a line feed is still decoded, and empty pieces from consecutive
            // line feeds are skipped.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (piece.empty()) continue;
            std::optional<TelemetryEvent> event = decode(piece, TelemetryTimeCoding::iso8601);
            if (!event) continue;
            std::optional<TelemetryEvent> checked = TelemetryProjection::validated(*event);
            if (checked && isWithinAgeWindow(checked->occurredAt, now)) events.push_back(std::move(*checked));
          }
        }
      }
      // The file is emptied even when some lines failed to decode or were out of the window, so
      // they are not offered again.
      [[maybe_unused]] const int ignored = ::ftruncate(fd, 0);
    });
    if (!done) return {};
  } catch (...) {
    return {};
  }
  return events;
}

std::int64_t TelemetrySpool::takeDropped() const noexcept {
  std::int64_t count = 0;
  // The result of withLock is not needed: count stays 0 unless the body ran and found a positive
  // stored value.
  withLock([&](int fd) {
    const std::optional<std::int64_t> stored = readDroppedCount(fd);
    if (stored && *stored > 0) {
      count = *stored;
      ::fremovexattr(fd, std::string(droppedAttributeName).c_str());
    }
  });
  return count;
}

void TelemetrySpool::discard() const noexcept {
  // The outcome is ignored; when the lock is not taken, the file and attribute stay as they were.
  withLock([](int fd) {
    [[maybe_unused]] const int ignored = ::ftruncate(fd, 0);
    ::fremovexattr(fd, std::string(droppedAttributeName).c_str());
  });
}

}  // namespace tavro::telemetry
