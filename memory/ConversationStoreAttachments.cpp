// Reading an attachment: its element in the transcript, its sealed file beside the database.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "memory/AttachmentCipher.h"
#include "memory/AttachmentPaths.h"
#include "memory/ConversationStore.h"
#include "platform/Files.h"
#include "platform/UUID.h"

namespace tavro::memory {

namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string result;
  std::size_t position = 0;
  for (std::size_t found; (found = text.find(from, position)) != std::string::npos; position = found + from.size()) {
    result.append(text, position, found - position);
    result.append(to);
  }
  result.append(text, position);
  text = std::move(result);
}

ConversationStoreError unknownAttachment() {
  return ConversationStoreError::invalidArguments(
      InvalidArgumentReason::unknownAttachmentID,
      "attachment_id must be the id of an <attachment> element in this conversation's transcript.");
}

ConversationStoreError unreadableFile() {
  return ConversationStoreError::unavailable("The attachment's stored file could not be read.");
}

// The whole file, which must be a regular file reached without following a symbolic link: a FIFO
// or device put in its place would block or never end, and a link could lead anywhere.
std::string readStoredFile(const std::filesystem::path& path) {
  platform::FileDescriptor file;
  try {
    file = platform::openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  } catch (const platform::FileSystemError& error) {
    if (error.errorNumber() == ENOENT) {
      throw ConversationStoreError::unavailable("The attachment's stored file is missing.");
    }
    throw unreadableFile();
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) throw unreadableFile();
  try {
    return platform::readAll(file.get(), path);
  } catch (const platform::FileSystemError&) {
    throw unreadableFile();
  }
}

}  // namespace

std::optional<std::string> ConversationStore::attachmentFilename(std::string_view attachmentID,
                                                                 std::string_view transcript) {
  // The element is matched literally, exactly as written: `<attachment id="ID" filename="NAME"/>`
  // with NAME any run of characters other than a double quote. The earliest element that
  // completes the pattern wins.
  const std::string prefix = "<attachment id=\"" + std::string(attachmentID) + "\" filename=\"";
  for (std::size_t at = transcript.find(prefix); at != std::string_view::npos; at = transcript.find(prefix, at + 1)) {
    const std::size_t nameStart = at + prefix.size();
    const std::size_t quote = transcript.find('"', nameStart);
    if (quote == std::string_view::npos) break;
    if (transcript.substr(quote, 3) != "\"/>") continue;
    std::string filename(transcript.substr(nameStart, quote - nameStart));
    replaceAll(filename, "&quot;", "\"");
    replaceAll(filename, "&lt;", "<");
    replaceAll(filename, "&gt;", ">");
    replaceAll(filename, "&amp;", "&");
    return filename;
  }
  return std::nullopt;
}

ConversationAttachment ConversationStore::attachment(std::string_view conversationID, std::string_view attachmentID) {
  StoredRow row = readSnapshot(conversationID, true);
  if (!platform::parseUUID(attachmentID)) throw unknownAttachment();
  std::optional<std::string> filename = attachmentFilename(attachmentID, row.body);
  if (!filename) throw unknownAttachment();

  const std::optional<std::filesystem::path> path = attachmentFilePath(databaseURL_, row.id, attachmentID, *filename);
  if (!path) throw unreadableFile();
  const std::string sealed = readStoredFile(*path);

  std::string data;
  try {
    data = AttachmentCipher::open(sealed, databaseKey_);
  } catch (const AttachmentCipherError&) {
    throw ConversationStoreError::unavailable("The attachment's stored file could not be decrypted.");
  }
  return ConversationAttachment{
      .conversationID = std::move(row.id),
      .id = std::string(attachmentID),
      .filename = std::move(*filename),
      .data = std::move(data),
  };
}

}  // namespace tavro::memory
