#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "net/https_client_internal.h"

namespace vlkr::net {
namespace {

// libcurl allocates its gzip decoder (about 40 KB) for every response and
// frees it at the end. With glibc's default 128 KiB trim threshold, a heap
// that also grows with the caller's results gives those pages back to the
// kernel after most responses and faults them in again for the next one; a
// listing of many small pages then spends more time in brk and page faults
// than in TLS. Keeping up to this much free memory at the top of the heap
// stops that. Setting it also freezes glibc's adaptive mmap threshold at
// 128 KiB, so buffers of a few hundred KiB per download (ours, libcurl's,
// OpenSSL's) would be mapped and faulted in afresh for every file: the mmap
// threshold is raised with it, as glibc itself would have done.
constexpr int kHeapTrimThreshold = 8 << 20;
constexpr int kMmapThreshold = 4 << 20;

}  // namespace

// Called when a server asks for a client certificate (TLS CertificateRequest).
int HttpsClient::Impl::onCertificateRequest(SSL* ssl, void* user) {
  if (SSL_get_certificate(ssl) == nullptr) static_cast<Impl*>(user)->askedForMissingCert = true;
  return 1;
}

CURLcode HttpsClient::Impl::onSslContext(CURL*, void* sslctx, void* user) {
  auto* impl = static_cast<Impl*>(user);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_cert_cb(ctx, &Impl::onCertificateRequest, impl);
  if (impl->cert.chain.empty()) return CURLE_OK;
  if (SSL_CTX_use_certificate(ctx, impl->cert.chain.front().get()) != 1) {
    return CURLE_SSL_CERTPROBLEM;
  }
  for (size_t i = 1; i < impl->cert.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, impl->cert.chain[i].get()) != 1) {
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, impl->cert.key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

Error HttpsClient::Impl::setUp(const ClientCert* clientCert, const Timeouts& timeouts) {
  static std::once_flag once;
  static CURLcode globalInit = CURLE_OK;
  std::call_once(once, [] {
#if defined(__GLIBC__)
    mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
#endif
    globalInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  if (globalInit != CURLE_OK) {
    return Error::make(std::string("cannot set up libcurl: ") + curl_easy_strerror(globalInit));
  }
  curl.reset(curl_easy_init());
  if (!curl) return Error::make("cannot set up libcurl");
  CURL* c = curl.get();
  stallSeconds = timeouts.stallSeconds;

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  set(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
#if LIBCURL_VERSION_NUM >= 0x074000
  set(CURLOPT_HTTP09_ALLOWED, 0L);
#endif
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_USERAGENT, "velkaris-rhel-airgap/" VLKR_VERSION);
  set(CURLOPT_CONNECTTIMEOUT, timeouts.connectSeconds);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &Hop::onProgress);
  set(CURLOPT_HEADERFUNCTION, &Hop::onHeaderLine);
  set(CURLOPT_WRITEFUNCTION, &Hop::onBodyBytes);
  // Trusted roots: the system's, unless the OpenSSL variables name others.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file) {
    set(CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir) {
    set(CURLOPT_CAPATH, dir);
  }
  if (rc != CURLE_OK) {
    return Error::make(std::string("cannot set up libcurl: ") + curl_easy_strerror(rc));
  }
  // Without a client certificate too: a server that asks for one is told
  // apart from a network fault (see askedForMissingCert). Other TLS
  // libraries than OpenSSL do without.
  if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &Impl::onSslContext) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, this) != CURLE_OK) {
    return Error::make("cannot set up libcurl's TLS context");
  }
  if (clientCert != nullptr) return useClientCert(*clientCert);
  return {};
}

Error HttpsClient::Impl::useClientCert(const ClientCert& clientCert) {
  Result<PemPair> pair =
      parsePemPair(clientCert.certPem, clientCert.keyPem, "client certificate", "client key");
  if (!pair.ok()) return pair.err;
  cert = std::move(pair.value);
  CURL* c = curl.get();
  CURLcode rc = curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &Impl::onSslContext);
  if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, this);
#if LIBCURL_VERSION_NUM >= 0x074700
  // A TLS library other than OpenSSL: hand the PEM texts over instead.
  if (rc == CURLE_NOT_BUILT_IN || rc == CURLE_UNKNOWN_OPTION) {
    curl_blob certBlob{const_cast<char*>(clientCert.certPem.data()), clientCert.certPem.size(),
                       CURL_BLOB_COPY};
    curl_blob keyBlob{const_cast<char*>(clientCert.keyPem.data()), clientCert.keyPem.size(),
                      CURL_BLOB_COPY};
    rc = curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &certBlob);
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &keyBlob);
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  }
#endif
  if (rc != CURLE_OK) {
    return Error::make(std::string("cannot use the client certificate: ") + curl_easy_strerror(rc));
  }
  return {};
}

}  // namespace vlkr::net
