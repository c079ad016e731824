#include "net/https_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/text.h"
#include "net/pem_pair.h"
#include "net/request_address.h"

namespace vlkr::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRequests = 10;  // the first request and 9 redirected ones
constexpr long kConnectSeconds = 30;
constexpr long kStallSeconds = 60;
// The low-speed floor: over each stall window from the first response byte
// on, at least this many bytes per second on average.
constexpr uint64_t kMinBytesPerSecond = 1024;
// All header lines of one response (interim heads and trailers included).
// Below libcurl's own 300 KB total, so that this limit speaks first; libcurl
// refuses a single line over 100 KiB itself (CURL_MAX_HTTP_HEADER).
constexpr uint64_t kMaxHeadBytes = 256 << 10;
constexpr uint64_t kMaxHeaderLineBytes = 100 << 10;
// The body of a redirect is read (to keep the connection) and dropped.
constexpr uint64_t kMaxRedirectBodyBytes = 1 << 20;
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

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

long secondsFromEnv(const char* name, long fallback) {
  return static_cast<long>(intFromEnv(name, 1, 86400, fallback));
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

// Header names are tokens; values hold no CR, LF or NUL (no header injection).
Error checkHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return Error::make("invalid header field name \"\"");
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return Error::make("invalid header field name " + quoteAddress(name));
    }
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return Error::make("invalid header field value for " + quoteAddress(name));
    }
  }
  return {};
}

std::string requestError(std::string_view url, std::string_view reason) {
  return "Get " + quoteAddress(url) + ": " + std::string(reason);
}

// "64 MiB", "256 KiB" or "1000 bytes".
std::string sizeText(uint64_t bytes) {
  if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1 << 10) && bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// libcurl's own refusals of an oversized head: one line over 100 KiB comes
// back as "out of memory", without a message since 7.71 and as "Rejected N
// bytes header (max is 102400)!" before; the heads together over its total
// as a receive error, or CURLE_TOO_LARGE (100) from 8.6 on, whatever headers
// we were built with.
bool isHeadTooLarge(CURLcode rc, std::string_view errorText) {
  constexpr int kCurleTooLarge = 100;
  if (rc == CURLE_OUT_OF_MEMORY &&
      (errorText.empty() || (errorText.starts_with("Rejected ") &&
                             errorText.find(" bytes header ") != std::string_view::npos)))
    return true;
  if (rc == CURLE_RECV_ERROR && errorText.starts_with("Too large response headers")) return true;
  return static_cast<int>(rc) == kCurleTooLarge;
}

// An answer without an HTTP/1.x status line: libcurl 7.64 and later refuse
// HTTP/0.9 (and, from 7.7x, status lines of unknown versions) before any
// header line reaches us; older ones pass it on, and the Hop refuses it.
bool isMalformedAnswer(CURLcode rc, uint64_t headerBytes) {
  return rc == CURLE_UNSUPPORTED_PROTOCOL && headerBytes == 0;
}

constexpr const char* kMalformedResponse = "malformed HTTP response";

std::string headTooLargeReason() {
  return "response header too large (over " + sizeText(kMaxHeadBytes) + " in all, or a line over " +
         sizeText(kMaxHeaderLineBytes) + ")";
}

// The address of a request about to be sent, first or redirected: parsed and
// checked by the same rules, the error naming it.
Result<RequestAddress> sendableAddress(const std::string& url) {
  Result<RequestAddress> a = parseRequestAddress(url);
  if (!a.ok()) return Error::make(requestError(url, a.err.text()));
  if (Error e = checkSendable(a.value)) return Error::make(requestError(url, e.text()));
  return a;
}

}  // namespace

Error checkRequestAddress(const std::string& url) {
  Result<RequestAddress> a = parseRequestAddress(url);
  if (!a.ok()) return Error::wrap("parse " + quoteAddress(url), a.err);
  return {};
}

// State of one request (one hop of a redirect chain).
struct Hop {
  // Why the client itself ended the transfer.
  enum class Refusal {
    kNone, kStalled, kTooSlow, kHeadTooLarge, kBodyTooLarge, kRedirectBody, kOutOfMemory,
    kCallbackFailed, kMalformed
  };

  const std::function<bool(const Response&)>* onStatus = nullptr;
  const std::function<Error(std::string_view)>* onBody = nullptr;
  const HttpsClient::Progress* progress = nullptr;
  CURL* curl = nullptr;
  long stallSeconds = kStallSeconds;
  uint64_t maxBody = 0;  // 0: no limit

  std::string location;  // at most one header line (libcurl's 100 KiB)
  bool headDone = false;
  bool redirect = false;  // the head was a redirect to follow; its body is dropped
  bool final = false;     // the head was the final response, delivered to onStatus
  long status = 0;
  bool stoppedByCaller = false;
  Refusal refusal = Refusal::kNone;
  Error bodyErr;
  Clock::time_point lastByte = Clock::now();
  curl_off_t lastCount = 0;

  uint64_t headerBytes = 0;   // header lines so far (all heads and trailers)
  uint64_t rawBodyBytes = 0;  // body bytes as they arrived (before decoding)
  uint64_t bodyBytes = 0;     // body bytes after decoding
  // The low-speed floor's window: starts at the first response byte.
  bool windowOpen = false;
  Clock::time_point windowStart;
  uint64_t windowBase = 0;

  uint64_t bytesIn() const { return headerBytes + rawBodyBytes; }

  void noteRawBody(curl_off_t n) {
    if (n > 0 && static_cast<uint64_t>(n) > rawBodyBytes) rawBodyBytes = static_cast<uint64_t>(n);
  }

  // The body limits, on what arrived and on what was decoded; true when the
  // transfer must end.
  bool bodyOverLimit(uint64_t decodedAfter) {
    const uint64_t limit = final ? maxBody : kMaxRedirectBodyBytes;  // 0: none
    if (limit == 0 || std::max(rawBodyBytes, decodedAfter) <= limit) return false;
    refusal = final ? Refusal::kBodyTooLarge : Refusal::kRedirectBody;
    return true;
  }

  // A complete head: 1xx heads are skipped, redirects are noted, anything
  // else is the final response.
  bool endOfHead() {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return true;
    headDone = true;
    status = code;
    if (isRedirectStatus(code) && !location.empty()) {
      redirect = true;
      return true;
    }
    final = true;
    if (onStatus != nullptr && *onStatus && !(*onStatus)(Response{code})) {
      stoppedByCaller = true;
      return false;
    }
    return true;
  }

  // libcurl is C: an exception must not unwind through it. Running out of
  // memory in a callback (ours or the caller's) ends the transfer instead.
  template <class Fn>
  static size_t guarded(void* user, Fn fn) {
    try {
      return fn(static_cast<Hop*>(user));
    } catch (const std::bad_alloc&) {
      static_cast<Hop*>(user)->refusal = Refusal::kOutOfMemory;
      return 0;
    } catch (...) {
      static_cast<Hop*>(user)->refusal = Refusal::kCallbackFailed;
      return 0;
    }
  }

  static size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
    return guarded(user, [&](Hop* hop) { return hop->headerLine(data, size * n); });
  }

  static size_t onBodyBytes(char* data, size_t size, size_t n, void* user) {
    return guarded(user, [&](Hop* hop) { return hop->bodyBytesArrived(data, size * n); });
  }

  size_t headerLine(char* data, size_t len) {
    const std::string_view line(data, len);
    const Clock::time_point now = Clock::now();
    lastByte = now;
    if (!windowOpen) {
      windowOpen = true;
      windowStart = now;
      windowBase = 0;
    }
    headerBytes += line.size();
    if (headerBytes > kMaxHeadBytes) {
      refusal = Refusal::kHeadTooLarge;
      return 0;
    }
    if (headDone) return line.size();  // trailers
    if (line.starts_with("HTTP/")) {
      if (!line.starts_with("HTTP/1.1 ") && !line.starts_with("HTTP/1.0 ")) {
        refusal = Refusal::kMalformed;
        return 0;
      }
      location.clear();
    } else if (line == "\r\n" || line == "\n") {
      if (!endOfHead()) return 0;
    } else if (const size_t colon = line.find(':');
               colon != std::string_view::npos && location.empty() &&
               equalsIgnoreCase(line.substr(0, colon), "location")) {
      location = std::string(trimSpace(line.substr(colon + 1)));
    }
    return line.size();
  }

  size_t bodyBytesArrived(char* data, size_t len) {
    if (headerBytes == 0) {  // no status line: HTTP/0.9
      refusal = Refusal::kMalformed;
      return 0;
    }
    lastByte = Clock::now();
    curl_off_t raw = 0;
    if (curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &raw) == CURLE_OK) {
      noteRawBody(raw);
    }
    if (bodyOverLimit(bodyBytes + len)) return 0;
    bodyBytes += len;
    if (!final) return len;  // a redirect's body: read and dropped
    if (onBody != nullptr && *onBody) {
      if (Error e = (*onBody)(std::string_view(data, len))) {
        bodyErr = std::move(e);
        return 0;
      }
    }
    return len;
  }

  static int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* hop = static_cast<Hop*>(user);
    if (hop->final && hop->progress != nullptr && *hop->progress) {
      try {
        (*hop->progress)(static_cast<uint64_t>(dlnow), dltotal > 0 ? dltotal : -1);
      } catch (...) {
        // Nothing may unwind through libcurl, and a progress report must
        // never fail the transfer.
      }
    }
    const Clock::time_point now = Clock::now();
    if (dlnow != hop->lastCount) {
      hop->lastCount = dlnow;
      hop->lastByte = now;
    }
    hop->noteRawBody(dlnow);
    if (hop->headDone && hop->bodyOverLimit(hop->bodyBytes)) return 1;
    const auto window = std::chrono::seconds(hop->stallSeconds);
    if (now - hop->lastByte >= window) {
      hop->refusal = Refusal::kStalled;
      return 1;
    }
    // The floor: each whole window from the first response byte on must
    // bring its share; a transfer that ends inside a window is not judged.
    if (hop->windowOpen && now - hop->windowStart >= window) {
      const uint64_t got = hop->bytesIn() - hop->windowBase;
      if (got < kMinBytesPerSecond * static_cast<uint64_t>(hop->stallSeconds)) {
        hop->refusal = Refusal::kTooSlow;
        return 1;
      }
      hop->windowStart = now;
      hop->windowBase = hop->bytesIn();
    }
    return 0;
  }

  std::string refusalReason() const {
    switch (refusal) {
      case Refusal::kStalled:
        return "no data received for " + std::to_string(stallSeconds) + " seconds";
      case Refusal::kTooSlow:
        return "transfer too slow: fewer than " + std::to_string(kMinBytesPerSecond) +
               " bytes per second over " + std::to_string(stallSeconds) + " seconds";
      case Refusal::kHeadTooLarge:
        return headTooLargeReason();
      case Refusal::kBodyTooLarge:
        return "response body larger than the " + sizeText(maxBody) + " limit";
      case Refusal::kRedirectBody:
        return "redirect response body larger than " + sizeText(kMaxRedirectBodyBytes);
      case Refusal::kOutOfMemory:
        return "out of memory";
      case Refusal::kCallbackFailed:
        return "the transfer's receiver failed";
      case Refusal::kMalformed:
        return kMalformedResponse;
      case Refusal::kNone:
        break;
    }
    return {};
  }
};

struct HttpsClient::Impl {
  CurlPtr curl;
  PemPair cert;
  bool hasCert = false;
  long connections = 0;
  long stallSeconds = kStallSeconds;
  uint64_t maxBody = 0;
  HttpsClient::Progress progress;
  char errorText[CURL_ERROR_SIZE] = {};

  // The call under way: one get(), hop by hop (see HttpsClient::begin).
  struct Call {
    HttpsClient::Headers headers;
    std::function<bool(const Response&)> onStatus;
    std::function<Error(std::string_view)> onBody;
    std::string firstHost;
    bool withAuthorization = true;
    RequestAddress address;
    std::string shownUrl;
    int requests = 0;
    Hop hop;
    SlistPtr headerList;
    HttpsClient::Outcome out;
  } call;

  // Hands the client certificate to each TLS context libcurl makes.
  static CURLcode onSslContext(CURL*, void* sslctx, void* user) {
    auto* impl = static_cast<Impl*>(user);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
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

  Error setUp(const ClientCert* clientCert);
  Error useClientCert(const ClientCert& clientCert);
  // Sets the easy handle up for the call's next hop; false when the hop
  // cannot be sent (call.out then holds why).
  bool prepareHop();
  // After the hop was performed: true when the call is over (call.out
  // holds its outcome), false when a redirect was prepared as the next hop.
  bool finishHop(CURLcode rc);
};

Error HttpsClient::Impl::setUp(const ClientCert* clientCert) {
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
  stallSeconds = secondsFromEnv("VLKR_TEST_STALL_SECONDS", kStallSeconds);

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
  set(CURLOPT_CONNECTTIMEOUT, secondsFromEnv("VLKR_TEST_CONNECT_SECONDS", kConnectSeconds));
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
  if (clientCert != nullptr) return useClientCert(*clientCert);
  return {};
}

Error HttpsClient::Impl::useClientCert(const ClientCert& clientCert) {
  Result<PemPair> pair =
      parsePemPair(clientCert.certPem, clientCert.keyPem, "client certificate", "client key");
  if (!pair.ok()) return pair.err;
  cert = std::move(pair.value);
  hasCert = true;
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

bool HttpsClient::Impl::prepareHop() {
  CURL* c = curl.get();
  call.out.response.status = 0;
  SlistPtr list;
  for (const auto& [name, value] : call.headers) {
    if (!call.withAuthorization && equalsIgnoreCase(name, "authorization")) continue;
    if (Error e = checkHeader(name, value)) {
      call.out.err = Error::make(requestError(call.shownUrl, e.text()));
      return false;
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
      call.out.err =
          Error::make(requestError(call.shownUrl, curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
      return false;
    }
    (void)list.release();
    list.reset(grown);
  }
  ++call.requests;
  call.headerList = std::move(list);
  Hop& hop = call.hop;
  hop = Hop();
  hop.onStatus = &call.onStatus;
  hop.onBody = &call.onBody;
  hop.progress = &progress;
  hop.curl = c;
  hop.stallSeconds = stallSeconds;
  hop.maxBody = maxBody;
  hop.lastByte = Clock::now();
  errorText[0] = '\0';
  curl_easy_setopt(c, CURLOPT_URL, call.address.wire.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, call.headerList.get());
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
  return true;
}

bool HttpsClient::Impl::finishHop(CURLcode rc) {
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  call.headerList.reset();
  long opened = 0;
  if (curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK) connections += opened;

  Hop& hop = call.hop;
  Outcome& out = call.out;
  const std::string& shownUrl = call.shownUrl;
  out.response.status = hop.status;
  out.gotResponse = hop.final;
  if (hop.stoppedByCaller) return true;
  if (hop.bodyErr) {
    out.err = hop.bodyErr;
    out.bodyFailed = true;
    return true;
  }
  if (rc != CURLE_OK) {
    std::string reason = errorText[0] ? errorText : curl_easy_strerror(rc);
    if (hop.refusal != Hop::Refusal::kNone) {
      reason = hop.refusalReason();
    } else if (!hop.headDone && isHeadTooLarge(rc, errorText)) {
      reason = headTooLargeReason();
    } else if (isMalformedAnswer(rc, hop.headerBytes)) {
      reason = kMalformedResponse;
    }
    if (hop.refusal == Hop::Refusal::kBodyTooLarge) {
      // Named like a failed request: the caller treats it as no usable response.
      out.err = Error::make(requestError(shownUrl, reason));
      out.tooLarge = true;
      out.bodyFailed = true;
    } else if (hop.final) {
      out.err = Error::make(reason);
      out.bodyFailed = true;
    } else {
      out.err = Error::make(requestError(shownUrl, reason));
    }
    return true;
  }
  if (hop.final) return true;
  if (!hop.redirect) {
    out.err = Error::make(requestError(shownUrl, kMalformedResponse));
    return true;
  }

  // Follow the redirect, by the rules of the first request's host.
  const std::string next = resolveReference(shownUrl, hop.location);
  if (call.requests >= kMaxRequests) {
    out.err = Error::make(requestError(next, "stopped after 10 redirects"));
    return true;
  }
  Result<RequestAddress> parsed = sendableAddress(next);
  if (!parsed.ok()) {
    out.err = parsed.err;
    return true;
  }
  // No downgrade: what was asked for over https is never fetched over
  // plain http (http to https is fine).
  if (call.address.scheme == "https" && parsed.value.scheme != "https") {
    out.err = Error::make(requestError(next, "redirect from https to http refused"));
    return true;
  }
  // Once dropped, Authorization stays dropped. (It never goes over plain
  // http after an https start: such a redirect is refused above.)
  if (!isDomainOrSubdomain(parsed.value.host, call.firstHost)) call.withAuthorization = false;
  call.address = std::move(parsed.value);
  call.shownUrl = next;
  return !prepareHop();
}

HttpsClient::HttpsClient() : impl_(std::make_unique<Impl>()) {}
HttpsClient::~HttpsClient() = default;

Result<std::unique_ptr<HttpsClient>> HttpsClient::create(const ClientCert* cert) {
  std::unique_ptr<HttpsClient> client(new HttpsClient());
  if (Error e = client->impl_->setUp(cert)) return e;
  return client;
}

void HttpsClient::setProgress(Progress progress) {
  impl_->progress = std::move(progress);
}

long HttpsClient::connectionsOpened() const {
  return impl_->connections;
}

void HttpsClient::limitBody(uint64_t maxBytes) {
  impl_->maxBody = maxBytes;
}

bool HttpsClient::begin(const std::string& url, const Headers& headers,
                        std::function<bool(const Response&)> onStatus,
                        std::function<Error(std::string_view)> onBody) {
  Impl::Call& call = impl_->call;
  call = Impl::Call();
  call.shownUrl = url;
  Result<RequestAddress> first = sendableAddress(url);
  if (!first.ok()) {
    call.out.err = first.err;
    return false;
  }
  call.headers = headers;
  call.onStatus = std::move(onStatus);
  call.onBody = std::move(onBody);
  call.firstHost = first.value.host;
  call.address = std::move(first.value);
  return impl_->prepareHop();
}

bool HttpsClient::hopDone(int curlCode) {
  return !impl_->finishHop(static_cast<CURLcode>(curlCode));
}

HttpsClient::Outcome HttpsClient::takeOutcome() {
  Outcome out = std::move(impl_->call.out);
  impl_->call = Impl::Call();
  return out;
}

void* HttpsClient::easyHandle() {
  return impl_->curl.get();
}

HttpsClient::Outcome HttpsClient::get(const std::string& url, const Headers& headers,
                                      const std::function<bool(const Response&)>& onStatus,
                                      const std::function<Error(std::string_view)>& onBody) {
  bool more = begin(url, headers, onStatus, onBody);
  while (more) more = hopDone(curl_easy_perform(impl_->curl.get()));
  return takeOutcome();
}

}  // namespace vlkr::net
