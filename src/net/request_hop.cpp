#include <algorithm>
#include <utility>

#include "common/text.h"
#include "net/request_hop_internal.h"

namespace vlkr::net {
namespace {

// "64 MiB", "256 KiB" or "1000 bytes".
std::string sizeText(uint64_t bytes) {
  if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1 << 10) && bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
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

std::string headTooLargeReason() {
  return "response header too large (over " + sizeText(kMaxHeadBytes) + " in all, or a line over " +
         sizeText(kMaxHeaderLineBytes) + ")";
}

void Hop::noteRawBody(curl_off_t n) {
  if (n > 0 && static_cast<uint64_t>(n) > rawBodyBytes) rawBodyBytes = static_cast<uint64_t>(n);
}

bool Hop::bodyOverLimit(uint64_t decodedAfter) {
  const uint64_t limit = final ? maxBody : kMaxRedirectBodyBytes;  // 0: none
  if (limit == 0 || std::max(rawBodyBytes, decodedAfter) <= limit) return false;
  refusal = final ? Refusal::kBodyTooLarge : Refusal::kRedirectBody;
  return true;
}

bool Hop::endOfHead() {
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
  head.status = code;
  if (onStatus != nullptr && *onStatus && !(*onStatus)(head)) {
    stoppedByCaller = true;
    return false;
  }
  return true;
}

size_t Hop::onHeaderLine(char* data, size_t size, size_t n, void* user) {
  return guarded(user, [&](Hop* hop) { return hop->headerLine(data, size * n); });
}

size_t Hop::onBodyBytes(char* data, size_t size, size_t n, void* user) {
  return guarded(user, [&](Hop* hop) { return hop->bodyBytesArrived(data, size * n); });
}

size_t Hop::headerLine(char* data, size_t len) {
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
    head = Response();
  } else if (line == "\r\n" || line == "\n") {
    if (!endOfHead()) return 0;
  } else {
    noteField(line);
  }
  return line.size();
}

void Hop::noteField(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimSpace(line.substr(colon + 1));
  std::string* field = nullptr;
  if (equalsIgnoreCase(name, "location")) {
    field = &location;
  } else if (equalsIgnoreCase(name, "etag")) {
    field = &head.etag;
  } else if (equalsIgnoreCase(name, "last-modified")) {
    field = &head.lastModified;
  } else if (equalsIgnoreCase(name, "content-range")) {
    field = &head.contentRange;
  } else if (equalsIgnoreCase(name, "content-encoding")) {
    field = &head.contentEncoding;
  } else if (equalsIgnoreCase(name, "retry-after")) {
    field = &head.retryAfter;
  } else if (equalsIgnoreCase(name, "content-length")) {
    int64_t n = 0;
    if (head.contentLength < 0 && parseInt64(value, &n) && n >= 0) head.contentLength = n;
    return;
  }
  // The first of each name counts, as for Location.
  if (field != nullptr && field->empty()) *field = std::string(value);
}

size_t Hop::bodyBytesArrived(char* data, size_t len) {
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

int Hop::onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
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

std::string Hop::refusalReason() const {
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

}  // namespace vlkr::net
