/*
 * Seals and opens attachment files with AES-256-GCM through OpenSSL's EVP interface. seal sizes
 * the whole output first and then encrypts directly into its ciphertext region. open splits a file
 * into nonce, ciphertext and tag, decrypts, and accepts the plaintext only when the final step
 * verifies the tag. Every OpenSSL failure is turned into an AttachmentCipherError.
 */
#include "memory/AttachmentCipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "memory/ConversationStoreError.h"
#include "platform/Random.h"

namespace tavro::memory {

namespace {

// 32 bytes is the key length AES-256 requires.
constexpr std::size_t kKeyByteCount = 32;

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// A null context, which means allocation failed, becomes underlyingFailure.
CipherContext newContext() {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) throw AttachmentCipherError(AttachmentCipherError::Case::underlyingFailure);
  return context;
}

// The EVP calls used here return 1 on success, so any other value throws.
void check(int result) {
  if (result != 1) throw AttachmentCipherError(AttachmentCipherError::Case::underlyingFailure);
}

void requireKeySize(std::string_view key) {
  if (key.size() != kKeyByteCount) throw AttachmentCipherError(AttachmentCipherError::Case::incorrectKeySize);
}

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// AES-256-GCM with `key` and `nonce`, set up to encrypt (`encrypt` 1) or to decrypt (0).
CipherContext gcmContext(int encrypt, std::string_view key, std::string_view nonce) {
  CipherContext context = newContext();
  // The first init only picks the cipher and direction, so the nonce length can be set before the
  // second init loads the key and nonce.
  check(EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt));
  check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr));
  check(EVP_CipherInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonce), encrypt));
  return context;
}

// Runs `size` bytes from `in` through `context` into `out` and returns how many it wrote.
// OpenSSL takes int lengths, so large inputs go in slices.
std::size_t updateInSlices(EVP_CIPHER_CTX* context, unsigned char* out, const unsigned char* in, std::size_t size) {
  // 2^30 fits in an int, which is the length type OpenSSL takes.
  constexpr std::size_t kSlice = 1 << 30;
  std::size_t offset = 0;
  while (offset < size) {
    const std::size_t slice = std::min(kSlice, size - offset);
    int written = 0;
    check(EVP_CipherUpdate(context, out + offset, &written, in + offset, static_cast<int>(slice)));
    // Input and output advance together by `written`. GCM writes as many bytes as it reads, so
    // offset ends equal to size.
    offset += static_cast<std::size_t>(written);
  }
  return offset;
}

}  // namespace

AttachmentCipherError::AttachmentCipherError(Case errorCase) : case_(errorCase) {}

const char* AttachmentCipherError::what() const noexcept {
  switch (case_) {
    case Case::incorrectKeySize:
      return "attachment cipher: incorrect key size";
    case Case::incorrectParameterSize:
      return "attachment cipher: incorrect parameter size";
    case Case::authenticationFailure:
      return "attachment cipher: authentication failure";
    case Case::underlyingFailure:
      return "attachment cipher: cipher failure";
  }
  // Reached only for a value outside the enum.
  return "attachment cipher failure";
}

// Only the prefix is checked, so any data that starts with the magic counts as encrypted.
bool AttachmentCipher::isEncrypted(std::string_view data) { return data.starts_with(magic); }

std::string AttachmentCipher::seal(std::string_view plaintext, std::string_view key) {
  requireKeySize(key);
  // The key is checked first, so a bad key uses no random bytes. Each seal draws a new nonce.
  std::string nonce = platform::randomBytes(nonceByteCount);

  std::string file;
  // For a 100-byte plaintext this is 9 + 12 + 100 + 16 = 137 bytes: magic at 0, nonce at 9,
  // ciphertext at 21 and tag at 121.
  file.resize(magic.size() + nonceByteCount + plaintext.size() + tagByteCount);
  file.replace(0, magic.size(), magic);
  file.replace(magic.size(), nonceByteCount, nonce);
  // The buffer is fully sized above, so this pointer stays valid for the whole encryption.
  unsigned char* ciphertext = bytes(file) + magic.size() + nonceByteCount;

  CipherContext context = gcmContext(1, key, nonce);
  const std::size_t offset = updateInSlices(context.get(), ciphertext, bytes(plaintext), plaintext.size());
  int written = 0;
  // The final call must run before the tag can be read.
  check(EVP_EncryptFinal_ex(context.get(), ciphertext + offset, &written));
  // The tag goes directly after the ciphertext, at the end of the file.
  check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagByteCount),
                            ciphertext + plaintext.size()));
  return file;
}

// Checks run in this order: magic, then length, then key. A file missing the magic therefore fails
// as unencrypted whatever the key is.
std::string AttachmentCipher::open(std::string_view file, std::string_view key) {
  if (!isEncrypted(file)) throw ConversationStoreError::unavailable("The attachment is not encrypted.");
  std::string_view box = file.substr(magic.size());
  // At least 28 bytes must follow the magic. A file of exactly 37 bytes opens to an empty
  // plaintext if its tag verifies.
  if (box.size() < nonceByteCount + tagByteCount) {
    throw AttachmentCipherError(AttachmentCipherError::Case::incorrectParameterSize);
  }
  requireKeySize(key);
  std::string_view nonce = box.substr(0, nonceByteCount);
  std::string_view ciphertext = box.substr(nonceByteCount, box.size() - nonceByteCount - tagByteCount);
  // The tag is copied because the tag-setting call takes a non-const pointer.
  std::string tag(box.substr(box.size() - tagByteCount));

  std::string plaintext(ciphertext.size(), '\0');
  CipherContext context = gcmContext(0, key, nonce);
  const std::size_t offset = updateInSlices(context.get(), bytes(plaintext), bytes(ciphertext), ciphertext.size());
  int written = 0;
  // The expected tag has to be set before DecryptFinal, which is where it is compared.
  check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagByteCount), bytes(tag)));
  // A mismatch overwrites the partly decrypted bytes before throwing, so they are never returned.
  if (EVP_DecryptFinal_ex(context.get(), bytes(plaintext) + offset, &written) != 1) {
    // Never hand out plaintext that failed authentication.
    std::fill(plaintext.begin(), plaintext.end(), '\0');
    throw AttachmentCipherError(AttachmentCipherError::Case::authenticationFailure);
  }
  return plaintext;
}

}  // namespace tavro::memory
