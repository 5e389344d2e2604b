/*
 * Rewrites each plaintext regular file under the "Attachments" folder beside the database as a
 * sealed file, then leaves a marker so later opens skip the pass. encryptStoredAttachmentsIfNeeded
 * checks the marker and the folder, sealFolder recurses using lstat, and sealFile reads, seals and
 * atomically replaces one file. The marker file is the only state kept between runs, and it is
 * written last.
 */
#include "memory/AttachmentSealing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "memory/AttachmentCipher.h"
#include "memory/ConversationStoreError.h"
#include "platform/Files.h"

namespace tavro::memory {

namespace {

namespace fs = std::filesystem;

void sealFile(const fs::path& path, std::string_view key) {
  std::string contents;
  {
    // O_NOFOLLOW makes the open fail if the entry was replaced by a symbolic link after lstat saw
    // a regular file. The inner scope closes the descriptor before the file is replaced.
    platform::FileDescriptor fd = platform::openFile(path, O_RDONLY | O_NOFOLLOW);
    contents = platform::readAll(fd.get(), path);
  }
  // A file that already starts with the magic, for example one sealed by an interrupted earlier
  // pass, is not sealed again, but its mode is still set below.
  if (!AttachmentCipher::isEncrypted(contents)) {
    platform::atomicWriteFile(path, AttachmentCipher::seal(contents, key), 0600);
  }
  if (::chmod(path.c_str(), 0600) != 0) throw platform::FileSystemError("chmod", path, errno);
}

// Seals what `folder` holds. Returns false when some sub-folder could not be listed.
bool sealFolder(const fs::path& folder, std::string_view key) {
  bool complete = true;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return false;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return false;
    const fs::path& path = entries->path();
    // Dot-named entries are skipped whether they are files or folders, so hidden folders are never
    // descended into.
    if (path.filename().string().starts_with('.')) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw platform::FileSystemError("lstat", path, errno);
    if (S_ISDIR(info.st_mode)) {
      // The recursive call comes first so that every sub-folder is still visited after an earlier
      // one failed. Writing `complete && sealFolder(...)` would short-circuit and skip the rest.
      complete = sealFolder(path, key) && complete;
    } else if (S_ISREG(info.st_mode)) {
      sealFile(path, key);
    }
  }
  if (error) return false;
  return complete;
}

}  // namespace

void AttachmentSealing::encryptStoredAttachmentsIfNeeded(const fs::path& databaseFolder, std::string_view key) {
  const fs::path marker = databaseFolder / markerFileName;
  const fs::path attachments = databaseFolder / attachmentsFolderName;
  if (platform::pathExists(marker) || !platform::pathExists(attachments)) return;

  std::error_code error;
  // This probe separates an unlistable top folder (thrown here) from an unlistable sub-folder
  // (retried on a later open). sealFolder reports both cases only as false.
  fs::directory_iterator probe(attachments, error);
  if (error) throw ConversationStoreError::unavailable("Stored attachments could not be encrypted.");

  // A folder that could not be listed may still hold plaintext files: without the marker the
  // next read-write open looks again instead of leaving them unsealed for good.
  if (!sealFolder(attachments, key)) return;

  // This point is reached only when every folder was listed and every file sealed or already
  // sealed.
  platform::atomicWriteFile(marker, "", 0600);
  if (::chmod(marker.c_str(), 0600) != 0) throw platform::FileSystemError("chmod", marker, errno);
}

}  // namespace tavro::memory
