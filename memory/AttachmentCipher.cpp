#include "memory/AttachmentCipher.h"

#include <openssl/evp.h>

#include <memory>

#include "memory/ConversationStoreError.h"
#include "platform/Random.h"

namespace tavro::memory {

namespace {

constexpr std::size_t kKeyByteCount = 32;

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

CipherContext newContext() {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) throw AttachmentCipherError(AttachmentCipherError::Case::underlyingFailure);
  return context;
}

void check(int result) {
  if (result != 1) throw AttachmentCipherError(AttachmentCipherError::Case::underlyingFailure);
}

void requireKeySize(std::string_view key) {
  if (key.size() != kKeyByteCount) throw AttachmentCipherError(AttachmentCipherError::Case::incorrectKeySize);
}

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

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
  return "attachment cipher failure";
}

bool AttachmentCipher::isEncrypted(std::string_view data) { return data.starts_with(magic); }

std::string AttachmentCipher::seal(std::string_view plaintext, std::string_view key) {
  requireKeySize(key);
  std::string nonce = platform::randomBytes(nonceByteCount);

  std::string file;
  file.resize(magic.size() + nonceByteCount + plaintext.size() + tagByteCount);
  file.replace(0, magic.size(), magic);
  file.replace(magic.size(), nonceByteCount, nonce);
  unsigned char* ciphertext = bytes(file) + magic.size() + nonceByteCount;

  CipherContext context = newContext();
  check(EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr));
  check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceByteCount), nullptr));
  check(EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonce)));
  int written = 0;
  // OpenSSL takes int lengths; feed large plaintexts in slices.
  std::size_t offset = 0;
  constexpr std::size_t kSlice = 1 << 30;
  while (offset < plaintext.size()) {
    std::size_t slice = std::min(kSlice, plaintext.size() - offset);
    check(EVP_EncryptUpdate(context.get(), ciphertext + offset, &written, bytes(plaintext) + offset,
                            static_cast<int>(slice)));
    offset += static_cast<std::size_t>(written);
  }
  check(EVP_EncryptFinal_ex(context.get(), ciphertext + offset, &written));
  check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagByteCount),
                            ciphertext + plaintext.size()));
  return file;
}

std::string AttachmentCipher::open(std::string_view file, std::string_view key) {
  if (!isEncrypted(file)) throw ConversationStoreError::unavailable("The attachment is not encrypted.");
  std::string_view box = file.substr(magic.size());
  if (box.size() < nonceByteCount + tagByteCount) {
    throw AttachmentCipherError(AttachmentCipherError::Case::incorrectParameterSize);
  }
  requireKeySize(key);
  std::string_view nonce = box.substr(0, nonceByteCount);
  std::string_view ciphertext = box.substr(nonceByteCount, box.size() - nonceByteCount - tagByteCount);
  std::string tag(box.substr(box.size() - tagByteCount));

  std::string plaintext(ciphertext.size(), '\0');
  CipherContext context = newContext();
  check(EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr));
  check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceByteCount), nullptr));
  check(EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonce)));
  int written = 0;
  std::size_t offset = 0;
  constexpr std::size_t kSlice = 1 << 30;
  while (offset < ciphertext.size()) {
    std::size_t slice = std::min(kSlice, ciphertext.size() - offset);
    check(EVP_DecryptUpdate(context.get(), bytes(plaintext) + offset, &written, bytes(ciphertext) + offset,
                            static_cast<int>(slice)));
    offset += static_cast<std::size_t>(written);
  }
  check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagByteCount), bytes(tag)));
  if (EVP_DecryptFinal_ex(context.get(), bytes(plaintext) + offset, &written) != 1) {
    // Never hand out plaintext that failed authentication.
    std::fill(plaintext.begin(), plaintext.end(), '\0');
    throw AttachmentCipherError(AttachmentCipherError::Case::authenticationFailure);
  }
  return plaintext;
}

}  // namespace tavro::memory
