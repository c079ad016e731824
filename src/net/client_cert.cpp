/*
 * Turns a PEM certificate and key into a checked pair of PEM strings plus the leaf's validity
 * times. loadClientCert() reads the files and hands their text to parsePemPair(), which builds
 * OpenSSL objects and matches the key to the first certificate; those objects are then written
 * back to PEM, so other text in the files is left behind. The steps share OpenSSL's error queue,
 * so a reason has to be read before the queue is cleared, and old entries cleared before a new
 * read is judged.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "common/c_handle.h"
#include "common/files.h"
#include "net/https_client.h"
#include "net/pem_pair.h"

namespace vlkr::net {
namespace {

using BioPtr = CHandle<BIO, BIO_free>;

// The BIO reads data in place without copying it, so the text must outlive the BIO.
BioPtr memoryBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Never prompts: an encrypted key simply fails to load.
int noPassphrase(char*, int, int, void*) {
  // With no callback OpenSSL would ask at the terminal; a negative length reports failure instead.
  return -1;
}

// The reason of the last OpenSSL failure, and the queue cleared.
std::string takeOpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : "unknown error";
}

bool lastErrorIsNoStartLine() {
  const unsigned long code = ERR_peek_last_error();
  return ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
}

// The buffer belongs to the BIO, so it is copied into a string before the BIO is freed on return.
std::string toPem(const PemPair& pair) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  for (const X509Ptr& x : pair.chain) PEM_write_bio_X509(bio.get(), x.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The null cipher writes the key unencrypted, whatever form it was read from.
std::string keyToPem(const PemPair& pair) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), pair.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// A path reaches open(2) as a C string: an embedded NUL would cut it short
// and another file would be read. Such a path is refused, shown with its
// control bytes escaped.
Error refuseNul(const std::string& path) {
  if (path.find('\0') == std::string::npos) return {};
  std::string shown;
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      // Room for four characters and the terminator: a NUL byte is shown as \x00.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      shown += buf;
    } else {
      shown += c;
    }
  }
  return Error::make("open " + shown + ": path contains a NUL byte");
}

// An ASN.1 time as seconds since the epoch; 0 when OpenSSL cannot read it.
int64_t epochSeconds(const ASN1_TIME* t) {
  struct tm when = {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &when) != 1) return 0;
  // ASN1_TIME_to_tm gives UTC; mktime would shift it by the local zone.
  return static_cast<int64_t>(::timegm(&when));
}

}  // namespace

Result<PemPair> parsePemPair(std::string_view certPem, std::string_view keyPem,
                             const std::string& certName, const std::string& keyName) {
  ERR_clear_error();
  PemPair pair;
  BioPtr certBio = memoryBio(certPem);
  for (;;) {
    X509* x = PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr);
    if (x == nullptr) break;
    pair.chain.emplace_back(x);
  }
  // A null read means either the end of the blocks or a damaged one, and the queue tells which.
  // Two good certificates followed by no further block pass; two good ones followed by a broken
  // block fail the whole file.
  if (pair.chain.empty() || !lastErrorIsNoStartLine()) {
    if (pair.chain.empty() && lastErrorIsNoStartLine()) {
      ERR_clear_error();
      return Error::make(certName + ": no PEM certificate found");
    }
    return Error::make(certName + ": cannot read PEM certificate: " + takeOpenSslReason());
  }
  // The normal end of the chain left "no start line" queued, which would make a later key failure
  // look like a missing key.
  ERR_clear_error();

  BioPtr keyBio = memoryBio(keyPem);
  pair.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  if (!pair.key) {
    // OpenSSL 3 does not always say "no start line" when no key block exists.
    if (lastErrorIsNoStartLine() || keyPem.find("PRIVATE KEY-----") == std::string_view::npos) {
      ERR_clear_error();
      return Error::make(keyName + ": no PEM private key found");
    }
    return Error::make(keyName + ": cannot read PEM private key: " + takeOpenSslReason());
  }
  // Just the first certificate is compared, so the leaf must come before its issuers.
  if (X509_check_private_key(pair.chain.front().get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return Error::make(keyName + ": private key does not match the certificate in " + certName);
  }
  return pair;
}

Result<ClientCert> loadClientCert(const std::string& certPath, const std::string& keyPath) {
  if (Error e = refuseNul(certPath)) return e;
  if (Error e = refuseNul(keyPath)) return e;
  Result<std::string> certPem = readWholeFile(certPath);
  if (!certPem.ok()) return certPem.err;
  Result<std::string> keyPem = readWholeFile(keyPath);
  if (!keyPem.ok()) return keyPem.err;
  Result<PemPair> pair = parsePemPair(certPem.value, keyPem.value, certPath, keyPath);
  // Wiped before the result is examined, so a failed parse clears the file's key text too.
  OPENSSL_cleanse(keyPem.value.data(), keyPem.value.size());
  if (!pair.ok()) return pair.err;
  const X509* leaf = pair.value.chain.front().get();
  return ClientCert{toPem(pair.value), keyToPem(pair.value),
                    epochSeconds(X509_get0_notBefore(leaf)),
                    epochSeconds(X509_get0_notAfter(leaf))};
}

}  // namespace vlkr::net
