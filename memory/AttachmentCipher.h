#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace tavro::memory {

// A failure of AES-GCM itself. Not a ConversationStoreError: the attachment read turns the
// opening failures into its own sentence; a sealing failure passes through as an internal error.
class AttachmentCipherError : public std::exception {
 public:
  enum class Case {
    incorrectKeySize,        // the key is not 32 bytes
    incorrectParameterSize,  // fewer than nonce + tag bytes after the magic
    authenticationFailure,   // tag mismatch: wrong key, changed or truncated file
    underlyingFailure,       // the cipher library failed
  };

  explicit AttachmentCipherError(Case errorCase);
  Case errorCase() const { return case_; }
  const char* what() const noexcept override;
  bool operator==(const AttachmentCipherError& other) const { return case_ == other.case_; }

 private:
  Case case_;
};

// The sealed attachment file format: the 9 bytes "TAVROATT1", a fresh 12-byte nonce, the
// AES-256-GCM ciphertext (as long as the plaintext) and the 16-byte tag; no associated data.
// The 32-byte database key is the AES key. Pure functions, safe on any thread.
class AttachmentCipher {
 public:
  AttachmentCipher() = delete;

  static constexpr std::string_view magic{"TAVROATT1"};
  static constexpr std::size_t nonceByteCount = 12;
  static constexpr std::size_t tagByteCount = 16;

  // True when `data` begins with the magic.
  static bool isEncrypted(std::string_view data);

  // The sealed file contents, `plaintext.size() + 37` bytes. Throws AttachmentCipherError
  // (incorrectKeySize, underlyingFailure) or platform::RandomSourceError for the nonce.
  static std::string seal(std::string_view plaintext, std::string_view key);

  // The plaintext of a sealed file. Throws ConversationStoreError::unavailable("The attachment
  // is not encrypted.") without the magic, AttachmentCipherError::incorrectParameterSize when
  // fewer than 28 bytes follow it, incorrectKeySize for a key that is not 32 bytes, and
  // authenticationFailure for a wrong key or any changed byte.
  static std::string open(std::string_view file, std::string_view key);

  // Seals with one fixed key (the store's own).
  struct Sealer {
    std::string key;
    std::string seal(std::string_view plaintext) const { return AttachmentCipher::seal(plaintext, key); }
  };
};

}  // namespace tavro::memory
