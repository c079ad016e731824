// One request of an HttpsClient call (one hop of a redirect chain): its
// state, the limits it enforces and libcurl's callbacks. For the net module
// only (https_client*.cpp, request_hop.cpp).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/https_client.h"

namespace vlkr::net {

using Clock = std::chrono::steady_clock;

// The low-speed floor: over each stall window from the first response byte
// on, at least this many bytes per second on average.
inline constexpr uint64_t kMinBytesPerSecond = 1024;
// All header lines of one response (interim heads and trailers included).
// Below libcurl's own 300 KB total, so that this limit speaks first; libcurl
// refuses a single line over 100 KiB itself (CURL_MAX_HTTP_HEADER).
inline constexpr uint64_t kMaxHeadBytes = 256 << 10;
inline constexpr uint64_t kMaxHeaderLineBytes = 100 << 10;
// The body of a redirect is read (to keep the connection) and dropped.
inline constexpr uint64_t kMaxRedirectBodyBytes = 1 << 20;
inline constexpr const char* kMalformedResponse = "malformed HTTP response";

bool isRedirectStatus(long status);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// libcurl's own refusals of an oversized head (see request_hop.cpp).
bool isHeadTooLarge(CURLcode rc, std::string_view errorText);
// An answer without an HTTP/1.x status line (see request_hop.cpp).
bool isMalformedAnswer(CURLcode rc, uint64_t headerBytes);
std::string headTooLargeReason();

// State of one request (one hop of a redirect chain).
struct Hop {
  // Why the client itself ended the transfer.
  enum class Refusal {
    kNone,
    kStalled,
    kTooSlow,
    kHeadTooLarge,
    kBodyTooLarge,
    kRedirectBody,
    kOutOfMemory,
    kCallbackFailed,
    kMalformed
  };

  const std::function<bool(const Response&)>* onStatus = nullptr;
  const std::function<Error(std::string_view)>* onBody = nullptr;
  const HttpsClient::Progress* progress = nullptr;
  CURL* curl = nullptr;
  long stallSeconds = Timeouts{}.stallSeconds;
  uint64_t maxBody = 0;  // 0: no limit

  std::string location;  // at most one header line (libcurl's 100 KiB)
  Response head;         // the fields of the head being read, then of the last one
  bool headDone = false;
  bool redirect = false;  // the head was a redirect to follow; its body is dropped
  bool final = false;     // the head was the final response, delivered to onStatus
  long status = 0;
  bool stoppedByCaller = false;
  Refusal refusal = Refusal::kNone;
  Error bodyErr;
  Clock::time_point sentAt = Clock::now();
  Clock::time_point lastByte = sentAt;  // the stall clock runs from here
  curl_off_t lastCount = 0;

  uint64_t headerBytes = 0;   // header lines so far (all heads and trailers)
  uint64_t rawBodyBytes = 0;  // body bytes as they arrived (before decoding)
  uint64_t bodyBytes = 0;     // body bytes after decoding
  // The low-speed floor's window: starts at the first response byte.
  bool windowOpen = false;
  Clock::time_point windowStart;
  uint64_t windowBase = 0;

  uint64_t bytesIn() const { return headerBytes + rawBodyBytes; }
  void noteRawBody(curl_off_t n);
  // The body limits, on what arrived and on what was decoded; true when the
  // transfer must end.
  bool bodyOverLimit(uint64_t decodedAfter);
  // A complete head: 1xx heads are skipped, redirects are noted, anything
  // else is the final response.
  bool endOfHead();
  // Notes the header line if it is one of the fields a Response carries.
  void noteField(std::string_view line);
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
  static size_t onHeaderLine(char* data, size_t size, size_t n, void* user);
  static size_t onBodyBytes(char* data, size_t size, size_t n, void* user);
  size_t headerLine(char* data, size_t len);
  size_t bodyBytesArrived(char* data, size_t len);
  static int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t);
  std::string refusalReason() const;
};

// Whether a transfer that ended with rc (libcurl's errno and error text,
// the client's own refusal) may succeed when asked again (see
// HttpsClient::Outcome::transient). host: the name the request went to.
bool isTransientFailure(CURLcode rc, long osErrno, std::string_view errorText, Hop::Refusal refusal,
                        const std::string& host);
// Whether host fails to resolve for now only (EAI_AGAIN).
bool isTemporaryResolveFailure(const std::string& host);

}  // namespace vlkr::net
