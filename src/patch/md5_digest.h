// The MD5 of a download, fed piece by piece as the body arrives, so the
// stored file is never read a second time. A checksum shown to the user,
// not a security function.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace vlkr::patch {

class Md5Digest {
 public:
  Md5Digest();
  void update(std::string_view bytes);
  // 32 lowercase hex digits, or "error" when the digest could not be made.
  std::string hex();

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
  bool failed_ = false;
};

}  // namespace vlkr::patch
