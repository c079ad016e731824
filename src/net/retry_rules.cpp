/*
 * Turns response heads and failure counts into the numbers and yes/no answers that drive a retry.
 * Header text is checked strictly before use: digits only, no signs or blanks, so a malformed
 * value yields nullopt or false instead of a half-read number. Waits are computed in whole
 * milliseconds and capped last.
 */
#include "net/retry_rules.h"

#include <curl/curl.h>

#include <algorithm>
#include <random>

#include "common/text.h"
#include "net/request_hop_internal.h"

namespace vlkr::net {
namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "N-M/L" after "bytes ": each part a whole number.
bool readRange(std::string_view range, int64_t* first, int64_t* last, int64_t* total) {
  const size_t dash = range.find('-');
  const size_t slash = range.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return false;
  const std::string_view a = range.substr(0, dash), b = range.substr(dash + 1, slash - dash - 1),
                         c = range.substr(slash + 1);
  return allDigits(a) && allDigits(b) && allDigits(c) && parseInt64(a, first) &&
         parseInt64(b, last) && parseInt64(c, total);
}

}  // namespace

bool isTransientStatus(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

std::optional<Millis> retryAfterDelay(std::string_view value,
                                      std::chrono::system_clock::time_point now) {
  // c_str() below would end at an embedded NUL, and curl_getdate would read only the part before
  // it.
  if (value.empty() || value.find('\0') != std::string_view::npos) return std::nullopt;
  int64_t seconds = 0;
  if (allDigits(value)) {
    // Beyond any cap: read as the cap, not as a failure.
    if (!parseInt64(value, &seconds)) seconds = INT64_MAX / 1000;
    // The cap keeps the multiplication by 1000 within int64_t.
    return Millis(std::min<int64_t>(seconds, INT64_MAX / 1000) * 1000);
  }
  const std::string text(value);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const auto delay = std::chrono::system_clock::from_time_t(at) - now;
  // Rounding up keeps the wait from ending before the date; a past date gives 0.
  return std::max(Millis(0), std::chrono::ceil<Millis>(delay));
}

Millis retryWait(int retry, const std::optional<Millis>& retryAfter, double jitter,
                 const RetryPolicy& policy) {
  if (retryAfter) return std::min(*retryAfter, policy.retryAfterCap);
  const int doublings = std::clamp(retry - 1, 0, 16);
  const double base = 1000.0 * static_cast<double>(int64_t{1} << doublings);
  // Retry 3 has base 4000 ms: jitter 0 gives 3000, 0.5 gives 4000, and values near 1 approach
  // 5000. The cap comes after jitter, so it holds for the final wait.
  const auto jittered = Millis(static_cast<int64_t>(base * (0.75 + 0.5 * jitter)));
  return std::min(jittered, policy.backoffCap);
}

std::string resumeValidator(const Response& response) {
  // If-Range needs a strong validator, so a weak ETag (W/) is passed over for the date.
  if (!response.etag.empty() && !response.etag.starts_with("W/")) return response.etag;
  return response.lastModified;
}

bool resumeFits(const Response& partial, uint64_t from, int64_t length) {
  if (partial.status != 206 || length <= 0) return false;
  if (!partial.contentEncoding.empty() && !equalsIgnoreCase(partial.contentEncoding, "identity"))
    return false;
  const std::string_view range = partial.contentRange;
  constexpr std::string_view kUnit = "bytes ";
  if (!range.starts_with(kUnit)) return false;
  int64_t first = 0, last = 0, total = 0;
  if (!readRange(range.substr(kUnit.size()), &first, &last, &total)) return false;
  // With 400 of 1000 bytes held, only "bytes 400-999/1000" fits; a shorter range would leave the
  // body incomplete.
  return static_cast<uint64_t>(first) == from && total == length && last == length - 1;
}

}  // namespace vlkr::net
