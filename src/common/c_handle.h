// One owner for the handles of C libraries (OpenSSL, libcurl): a unique_ptr
// that frees with the library's own function, named where it is declared:
//   CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
#pragma once

#include <memory>

namespace vlkr {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* handle) const {
    (void)Free(handle);  // some free functions report a status nobody can act on
  }
};

template <class T, auto Free>
using CHandle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace vlkr
