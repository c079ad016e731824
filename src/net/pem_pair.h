// A client certificate chain and its private key as OpenSSL objects, parsed
// from PEM text, each with its owner.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/c_handle.h"
#include "common/error.h"

namespace vlkr::net {

using X509Ptr = CHandle<X509, X509_free>;
using PkeyPtr = CHandle<EVP_PKEY, EVP_PKEY_free>;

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
