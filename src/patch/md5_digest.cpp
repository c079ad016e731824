#include "patch/md5_digest.h"

#include "common/text.h"

namespace vlkr::patch {

namespace {

#if OPENSSL_VERSION_NUMBER >= 0x30000000L
// Asked for outside the FIPS provider first, so that the checksum still
// works on hosts in FIPS mode.
CHandle<EVP_MD, EVP_MD_free> md5Algorithm() {
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", "-fips");
  if (!md) md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return CHandle<EVP_MD, EVP_MD_free>(md);
}
#endif

}  // namespace

Md5Digest::Md5Digest() : ctx_(EVP_MD_CTX_new()) {
  init();
}

void Md5Digest::reset() {
  init();
}

void Md5Digest::init() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  const auto md = md5Algorithm();
  failed_ = !ctx_ || !md || EVP_DigestInit_ex(ctx_.get(), md.get(), nullptr) != 1;
#else
  failed_ = !ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1;
#endif
}

void Md5Digest::update(std::string_view bytes) {
  if (!failed_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) failed_ = true;
}

std::string Md5Digest::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (failed_ || EVP_DigestFinal_ex(ctx_.get(), digest, &len) != 1) {
    failed_ = true;
    return "error";
  }
  failed_ = true;  // finished: a context is not reused
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace vlkr::patch
