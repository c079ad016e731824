// HTTPS client for one job call: one libcurl easy handle, so the requests of
// a call reuse one kept-alive connection per server. Server verification
// against the system's roots (SSL_CERT_FILE / SSL_CERT_DIR honoured), TLS 1.2
// minimum, HTTP/1.1, no proxy, only http/https (redirects included), gzip
// asked for and decoded, no cookies; connect (TLS included) time-out 30 s and
// a 60 s stall time-out. Redirects are followed here: as GET without body, at
// most 10 requests per call; Authorization goes only to the first host or its
// subdomains, stays dropped once dropped, and never goes over plain http
// after an https start. Errors name the method and the address.
//
// For tests only, env VLKR_TEST_STALL_SECONDS and VLKR_TEST_CONNECT_SECONDS
// (positive whole seconds, read by create()) replace the 60 s stall and the
// 30 s connect time-outs.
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
};
// Loads and checks the pair; errors name the file and the reason.
Result<ClientCert> loadClientCert(const std::string& certPath, const std::string& keyPath);

struct Response {
  long status = 0;
};

class HttpsClient {
 public:
  // Fails when libcurl cannot be set up, or when cert does not parse or its
  // key does not belong to its certificate.
  static Result<std::unique_ptr<HttpsClient>> create(const ClientCert* cert = nullptr);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Sends GET url with headers and follows redirects. onStatus runs once for
  // the final response, before any body byte; it may return false to stop
  // (the body is then not read). onBody receives the decoded body in pieces;
  // returning an Error stops the transfer and that Error is returned.
  // "No response" errors (transport, TLS, redirect limit, scheme) come back
  // as Error text like `Get "<url>": <reason>`; a failure while reading the
  // body after the status was delivered comes back with bodyFailed set.
  struct Outcome {
    Response response;
    Error err;
    bool gotResponse = false;  // a final status line was received
    bool bodyFailed = false;   // the failure happened while reading the body
  };
  Outcome get(const std::string& url, const Headers& headers,
              const std::function<bool(const Response&)>& onStatus,
              const std::function<Error(std::string_view chunk)>& onBody);

  // Number of TCP connections this client opened so far (for tests and benchmarks).
  long connectionsOpened() const;

 private:
  HttpsClient();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether url parses as a request address (the check made before a request
// is built); the error reads like `parse "<url>": <reason>`. A scheme other
// than http/https or a missing host pass here and fail in get().
Error checkRequestAddress(const std::string& url);

// Standard base64 (RFC 4648, with padding).
std::string base64Encode(std::string_view bytes);

}  // namespace vlkr::net
