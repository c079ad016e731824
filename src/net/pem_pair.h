// A client certificate chain and its private key as OpenSSL objects, parsed
// from PEM text. Owners free them through the RAII types below.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vlkr::net {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PemPair {
  std::vector<X509Ptr> chain;  // leaf first
  PkeyPtr key;
};

// Parses every CERTIFICATE block of certPem (other blocks are skipped) and the
// first private key of keyPem, and checks that the key belongs to the leaf.
// Encrypted keys are refused without asking for a passphrase. Errors give the
// reason only; certName and keyName label the two inputs in them.
Result<PemPair> parsePemPair(std::string_view certPem, std::string_view keyPem,
                             const std::string& certName, const std::string& keyName);

}  // namespace vlkr::net
