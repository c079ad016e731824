// The MD5 of a download, fed piece by piece as the body arrives, so the
// stored file is never read a second time. A checksum shown to the user,
// not a security function.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "common/c_handle.h"

namespace vlkr::patch {

class Md5Digest {
 public:
  Md5Digest();
  void update(std::string_view bytes);
  // Back to the digest of nothing, for a body that starts over.
  void reset();
  // 32 lowercase hex digits, or "error" when the digest could not be made.
  std::string hex();

 private:
  void init();
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx_;
  bool failed_ = false;
};

}  // namespace vlkr::patch
