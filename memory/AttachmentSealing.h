#pragma once

#include <filesystem>
#include <string_view>

namespace tavro::memory {

// The one-time pass that seals attachment files written before attachments were encrypted.
class AttachmentSealing {
 public:
  AttachmentSealing() = delete;

  // The marker file, beside the database, that records a completed pass.
  static constexpr std::string_view markerFileName = ".attachments-encrypted-v1";
  static constexpr std::string_view attachmentsFolderName = "Attachments";

  // In `databaseFolder`: unless the marker exists or there is no "Attachments" folder, seals
  // every regular file under "Attachments" (recursively, skipping names that begin with "." and
  // symbolic links) that does not yet begin with the attachment magic, replacing it atomically,
  // and sets every such file to 0600; then writes the empty marker (0600). Files sealed by an
  // interrupted pass are recognised and never sealed twice. When a sub-folder cannot be listed,
  // the rest is sealed but the marker is not written, so a later pass retries.
  //
  // Throws ConversationStoreError::unavailable "Stored attachments could not be encrypted." when
  // "Attachments" cannot be listed, platform::FileSystemError for reads, writes and permissions,
  // and the attachment cipher's errors. Takes no lock: two passes at once each seal only what
  // they read unsealed, and each replacement is atomic.
  static void encryptStoredAttachmentsIfNeeded(const std::filesystem::path& databaseFolder, std::string_view key);
};

}  // namespace tavro::memory
