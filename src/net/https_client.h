// HTTPS client for one job call: one libcurl easy handle, so the requests of
// a call reuse one kept-alive connection per server. Server verification
// against the system's roots (SSL_CERT_FILE / SSL_CERT_DIR honoured), TLS 1.2
// minimum, HTTP/1.1, no proxy, only http/https (redirects included), gzip
// asked for and decoded, no cookies; connect (TLS included) time-out 30 s and
// a 60 s stall time-out. Redirects are followed here: as GET without body, at
// most 10 requests per call; a redirect from https to http is refused;
// Authorization goes only to the first host or its subdomains and stays
// dropped once dropped. Errors name the method and the address.
//
// Every server is untrusted input (the tool runs as root), so a call also
// ends, with an error saying why, when:
// - a response head (or its trailers) passes 256 KiB, or one of its lines
//   passes libcurl's 100 KiB;
// - the body of the final response passes the limit set by limitBody(),
//   counted as it arrives and after decoding (no limit unless set);
// - the body of a redirect, which is read and dropped, passes 1 MiB;
// - from the first byte of the response on, a stall window (60 s) brings
//   fewer than 1,024 bytes per second on average (head and body bytes as
//   they arrive), or no byte at all arrives for a stall window.
//
// Tests lower the stall window and the connect time-out through Timeouts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vlkr::net {

// A client certificate (PEM chain, certificate first) and its PEM key,
// checked to belong together.
struct ClientCert {
  std::string certPem;
  std::string keyPem;
  // The certificate's validity (seconds since the epoch, UTC): a server
  // refuses one outside it, so the job warns before it downloads.
  int64_t notBefore = 0;
  int64_t notAfter = 0;
};
// Loads and checks the pair; errors name the file and the reason. A path
// holding a NUL byte is refused (it would reach open(2) cut short).
Result<ClientCert> loadClientCert(const std::string& certPath, const std::string& keyPath);

// The connect time-out (TLS included) and the stall window, in seconds.
struct Timeouts {
  long connectSeconds = 30;
  long stallSeconds = 60;
};

// A response's status and the header fields that decide whether and how a
// transfer may be asked again (each the first of its name, trimmed; empty
// when absent).
struct Response {
  long status = 0;
  int64_t contentLength = -1;  // -1: none, or not a whole number
  std::string etag;
  std::string lastModified;
  std::string contentRange;
  std::string contentEncoding;
  std::string retryAfter;
};

class HttpsClient {
 public:
  // Fails when libcurl cannot be set up, or when cert does not parse or its
  // key does not belong to its certificate.
  static Result<std::unique_ptr<HttpsClient>> create(const ClientCert* cert = nullptr,
                                                     const Timeouts& timeouts = {});
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Sends GET url with headers and follows redirects. onStatus runs once for
  // the final response, before any body byte; it may return false to stop
  // (the body is then not read). onBody receives the decoded body in pieces;
  // returning an Error stops the transfer and that Error is returned.
  // "No response" errors (transport, TLS, redirect limit, scheme, refused
  // redirect, oversized head) come back as Error text like
  // `Get "<url>": <reason>`. A body that passes the limitBody() limit comes
  // back with an Error like `Get "<url>": response body larger than the 64
  // MiB limit`.
  enum class Failure {
    kNone,        // the final response arrived whole, or onStatus stopped it
    kNoResponse,  // no final status line was received
    kBody,        // the final response's body broke off or onBody refused it
    kTooLarge,    // the final response's body passed the limitBody() limit
    kCancelled,   // ended by its caller (TransferPool::cancel)
  };
  struct Outcome {
    Response response;
    Error err;  // set unless failure is kNone
    Failure failure = Failure::kNone;
    // The failure may pass if the request is sent again: the connection
    // reset or closed early, a time-out or the stall limits, a temporary
    // name-resolution failure. Never for a refusal of ours, a verification
    // failure or the caller's own error.
    bool transient = false;
    // Requests made for it, and whether the run's retry waits were spent
    // when it failed (see RetryingTransfers).
    int attempts = 1;
    bool retryBudgetSpent = false;
  };
  Outcome get(const std::string& url, const Headers& headers,
              const std::function<bool(const Response&)>& onStatus,
              const std::function<Error(std::string_view chunk)>& onBody);

  // Caps the body of every later final response at maxBytes, both as the
  // bytes arrive and after decoding; onBody never receives more than that in
  // one call. 0 (the default) means no limit.
  void limitBody(uint64_t maxBytes);

  // Called while a final response's body arrives, with the body bytes
  // received so far and the length the server announced (-1 when none),
  // both as sent, before any gzip decoding (a transfer's Sink carries one).
  using Progress = std::function<void(uint64_t received, int64_t length)>;

  // Number of TCP connections this client opened so far (for tests and benchmarks).
  long connectionsOpened() const;

  // Known only inside the net module (https_client_internal.h), where the
  // pool runs a client's calls in steps.
  struct Impl;
  friend Impl& implOf(HttpsClient& client);

 private:
  HttpsClient();
  std::unique_ptr<Impl> impl_;
};

// Whether url parses as a request address (the check made before a request
// is built), for a caller that must know before it prints or sends anything;
// the error reads like `parse "<url>": <reason>`. A scheme other than
// http/https or a missing host pass here and fail in get().
Error checkRequestAddress(const std::string& url);

// Standard base64 (RFC 4648, with padding).
std::string base64Encode(std::string_view bytes);

}  // namespace vlkr::net
