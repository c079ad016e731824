/*
 * Reads the limits of a run from environment variables. A user setting that cannot be used falls
 * back to its default and carries a warning in the result, as nothing is printed here; an unusable
 * test limit is treated as unset, without a word.
 */
#include "common/settings.h"

#include <cstdlib>

#include "common/text.h"

namespace vlkr {

namespace {

constexpr int64_t kDefaultDownloads = 4;
constexpr int64_t kMaxDownloads = 16;
constexpr int64_t kDefaultSatelliteRequests = 4;
constexpr int64_t kMaxSatelliteRequests = 8;
constexpr int64_t kDefaultRetries = 4;
constexpr int64_t kMaxRetries = 10;

// A test limit: only a positive whole number counts.
std::optional<int64_t> readTestLimit(const char* name) {
  const char* v = std::getenv(name);
  int64_t n = 0;
  if (v == nullptr || !parseInt64(v, &n) || n < 1) return std::nullopt;
  return n;
}

}  // namespace

// fallback is returned without a range check, so each default has to lie within the limits passed
// beside it.
IntSetting readIntSetting(const char* name, int64_t min, int64_t max, int64_t fallback) {
  IntSetting s{fallback, ""};
  const char* v = std::getenv(name);
  // Unset and empty both mean the fallback, without a warning.
  if (v == nullptr || *v == '\0') return s;
  int64_t n = 0;
  // Both ends are allowed, and a value outside is not clamped: 16 downloads are accepted, 17 gives
  // 4 and a warning.
  if (parseInt64(v, &n) && n >= min && n <= max) {
    s.value = n;
    return s;
  }
  s.warning = std::string("Warning: ") + name + "=\"" + visibleText(v) +
              "\" is not a whole number from " + std::to_string(min) + " to " +
              std::to_string(max) + "; using " + std::to_string(fallback) + ".\n";
  return s;
}

int64_t lowered(int64_t limit, const std::optional<int64_t>& test) {
  // A test limit can only tighten: against a limit of 10, 3 gives 3, while 20 or no value leaves
  // 10.
  return test && *test < limit ? *test : limit;
}

Settings readSettings() {
  Settings s;
  s.downloads = readIntSetting("VELKARIS_DOWNLOADS", 1, kMaxDownloads, kDefaultDownloads);
  s.satelliteRequests = readIntSetting("VELKARIS_SATELLITE_REQUESTS", 1, kMaxSatelliteRequests,
                                       kDefaultSatelliteRequests);
  // Zero is a valid value here, unlike for the two settings above.
  s.retries = readIntSetting("VELKARIS_RETRIES", 0, kMaxRetries, kDefaultRetries);
  s.test.stallSeconds = readTestLimit("VLKR_TEST_STALL_SECONDS");
  s.test.connectSeconds = readTestLimit("VLKR_TEST_CONNECT_SECONDS");
  s.test.maxPages = readTestLimit("VLKR_TEST_MAX_PAGES");
  s.test.maxListingBytes = readTestLimit("VLKR_TEST_MAX_LISTING_BYTES");
  s.test.maxListingRepositories = readTestLimit("VLKR_TEST_MAX_LISTING_REPOSITORIES");
  s.test.retryWaitSeconds = readTestLimit("VLKR_TEST_RETRY_WAIT_SECONDS");
  s.test.retryBudgetSeconds = readTestLimit("VLKR_TEST_RETRY_BUDGET_SECONDS");
  return s;
}

}  // namespace vlkr
