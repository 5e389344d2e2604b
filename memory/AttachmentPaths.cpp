/*
 * Builds the on-disk path of one attachment from the database path, a conversation id, an
 * attachment id and a file name, and returns nothing when any input could move the path out of the
 * conversation's folder. filenameExtension isolates the last path component and takes its
 * extension. attachmentFolder checks the conversation id. attachmentFilePath adds the UUID check
 * on the attachment id and a final parent check. Nothing on disk is read or created.
 */
#include "memory/AttachmentPaths.h"

#include "platform/UUID.h"

namespace tavro::memory {

std::optional<std::string> filenameExtension(std::string_view filename) {
  while (!filename.empty() && filename.back() == '/') filename.remove_suffix(1);
  if (const auto slash = filename.rfind('/'); slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  const auto dot = filename.rfind('.');
  // dot == 0 refuses names such as ".profile", and dot + 1 == size refuses "name.", so an empty
  // extension is never appended.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == filename.size()) return std::nullopt;
  return std::string(filename.substr(dot + 1));
}

std::optional<std::filesystem::path> attachmentFolder(const std::filesystem::path& databaseURL,
                                                      std::string_view conversationID) {
  if (conversationID.empty() || conversationID == "." || conversationID == ".." ||
      conversationID.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  return databaseURL.parent_path() / "Attachments" / std::string(conversationID);
}

std::optional<std::filesystem::path> attachmentFilePath(const std::filesystem::path& databaseURL,
                                                        std::string_view conversationID,
                                                        std::string_view attachmentID, std::string_view filename) {
  const std::optional<std::filesystem::path> folder = attachmentFolder(databaseURL, conversationID);
  if (!folder || !platform::parseUUID(attachmentID)) return std::nullopt;
  std::string name(attachmentID);
  if (const std::optional<std::string> extension = filenameExtension(filename)) {
    if (extension->find('\0') != std::string::npos) return std::nullopt;
    // Example: id "…-0001" with "report.final.pdf" gives "…-0001.pdf". Without an extension the
    // bare id is the file name.
    name += "." + *extension;
  }
  std::filesystem::path path = *folder / name;
  // Holds by construction (a UUID and an extension without "/"); checked so that a later change to
  // the rules above cannot quietly point outside the folder.
  if (path.parent_path() != *folder || path.filename() != name) return std::nullopt;
  return path;
}

}  // namespace tavro::memory
