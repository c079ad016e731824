/*
 * Seals and opens strings with AES-GCM, the AES variant following from the key's length. encrypt
 * draws a nonce and decrypt takes it back from the front of its input; both check the key first
 * and then set up their context through gcmContext. OpenSSL failures come back as error values
 * with the library's reason, while a tag mismatch gets a fixed text. Plaintext is handed out after
 * the tag has been checked, not before.
 */
#include "config/cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/c_handle.h"

namespace vlkr::config {

namespace {

using CipherCtx = CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// The text of the oldest queued OpenSSL error (the queue is cleared).
std::string opensslReason(const char* what) {
  const unsigned long code = ERR_get_error();
  // The rest is dropped so that a stale error is not later given as the reason for an unrelated
  // failure.
  ERR_clear_error();
  std::string text = what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return text;
}

Error cipherError(const char* what) {
  return Error::make("cipher: " + opensslReason(what));
}

Error authenticationFailed() {
  return Error::make("cipher: message authentication failed");
}

// AES with the key's length, in GCM mode; any other length is refused.
Result<const EVP_CIPHER*> aesGcm(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return Error::make("aes: invalid key size " + std::to_string(key.size()));
  }
}

// A context set up for one operation with key and nonce (12 bytes is GCM's default IV length).
Result<CipherCtx> gcmContext(std::string_view key, const unsigned char* nonce, bool sealing) {
  auto cipher = aesGcm(key);
  if (!cipher.ok()) return cipher.err;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return cipherError("cannot allocate context");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const int ok = sealing ? EVP_EncryptInit_ex(ctx.get(), cipher.value, nullptr, k, nonce)
                         : EVP_DecryptInit_ex(ctx.get(), cipher.value, nullptr, k, nonce);
  if (ok != 1) return cipherError("cannot set up GCM");
  return ctx;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<std::string> encrypt(std::string_view plaintext, std::string_view key) {
  // Refuse a bad key before drawing a nonce, as the set-up comes first.
  if (auto c = aesGcm(key); !c.ok()) return c.err;
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    return Error::make("random source: " + opensslReason("cannot read 12 bytes"));
  }
  auto ctx = gcmContext(key, nonce, true);
  if (!ctx.ok()) return ctx.err;

  // 5 bytes of plaintext make 33: nonce at 0-11, ciphertext at 12-16, tag at 17-32.
  std::string sealed(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* outp = reinterpret_cast<unsigned char*>(sealed.data());
  std::copy(nonce, nonce + kNonceSize, outp);
  int n = 0;
  // With an empty plaintext this step is skipped and n stays 0, yet the tag is still made and read
  // below.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.value.get(), outp + kNonceSize, &n, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1) {
    return cipherError("cannot seal");
  }
  int tail = 0;
  // Adds no bytes in GCM, but the tag can be read only once this has run.
  if (EVP_EncryptFinal_ex(ctx.value.get(), outp + kNonceSize + n, &tail) != 1) {
    return cipherError("cannot seal");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.value.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          outp + kNonceSize + plaintext.size()) != 1) {
    return cipherError("cannot read tag");
  }
  return sealed;
}

Result<std::string> decrypt(std::string_view ciphertext, std::string_view key) {
  if (auto c = aesGcm(key); !c.ok()) return c.err;
  // The short cases differ: 11 bytes cannot hold a nonce, 12 to 27 fail as unauthenticated, and 28
  // is the length of a sealed empty text.
  if (ciphertext.size() < kNonceSize) return Error::make("ciphertext too short");
  if (ciphertext.size() < kNonceSize + kTagSize) return authenticationFailed();

  const std::string_view body =
      ciphertext.substr(kNonceSize, ciphertext.size() - kNonceSize - kTagSize);
  // A copy, because the control call below takes a non-const pointer.
  std::string tag(ciphertext.substr(ciphertext.size() - kTagSize));
  auto ctx = gcmContext(key, bytes(ciphertext), false);
  if (!ctx.ok()) return ctx.err;

  std::string plain(body.size(), '\0');
  auto* outp = reinterpret_cast<unsigned char*>(plain.data());
  int n = 0;
  if (!body.empty() && EVP_DecryptUpdate(ctx.value.get(), outp, &n, bytes(body),
                                         static_cast<int>(body.size())) != 1) {
    return cipherError("cannot open");
  }
  // The expected tag must be in place before the final call, which compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.value.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return cipherError("cannot set tag");
  }
  int tail = 0;
  // Until this succeeds plain is unverified, so on a mismatch it is wiped and the caller gets no
  // part of it.
  if (EVP_DecryptFinal_ex(ctx.value.get(), outp + n, &tail) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return authenticationFailed();
  }
  return plain;
}

}  // namespace vlkr::config
