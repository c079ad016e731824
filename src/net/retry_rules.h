// The rules of trying a failed transfer again: which failures may pass, how
// long to wait before the next attempt, and when a cut body may be resumed
// rather than asked for whole. Pure functions, for RetryingTransfers and
// its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/https_client.h"

namespace vlkr::net {

using Millis = std::chrono::milliseconds;

struct RetryPolicy {
  int retries = 4;                 // attempts after the first, at most
  Millis backoffCap{60'000};       // the longest wait of our own choosing
  Millis retryAfterCap{120'000};   // the longest wait a server may ask for
  Millis budget{15 * 60'000};      // all waits of a run together, counted once
  std::function<double()> jitter;  // in [0, 1); empty: a random one
};

// 408, 429, 500, 502, 503 and 504: a server that may answer later.
bool isTransientStatus(long status);

// What Retry-After asks for: whole seconds, or an HTTP date (against now);
// nullopt when absent or unreadable. A date in the past asks for no wait.
std::optional<Millis> retryAfterDelay(std::string_view value,
                                      std::chrono::system_clock::time_point now);

// The wait before attempt `retry` + 1 (retry 1 is the first retry): the
// server's Retry-After up to policy.retryAfterCap when it gave one, else
// 1, 2, 4, 8... s, each within a quarter either way by jitter (in [0, 1)),
// up to policy.backoffCap.
Millis retryWait(int retry, const std::optional<Millis>& retryAfter, double jitter,
                 const RetryPolicy& policy);

// What an If-Range may carry for response: its strong ETag, else its
// Last-Modified; "" when neither (then the body cannot be resumed).
std::string resumeValidator(const Response& response);

// Whether a 206 continues a body of length bytes at from: Content-Range
// "bytes from-(length-1)/length", unencoded.
bool resumeFits(const Response& partial, uint64_t from, int64_t length);

}  // namespace vlkr::net
