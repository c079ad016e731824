/*
 * Starts each config from its module's default-constructed values and passes the limits a test may
 * change through lowered; the retry count alone is taken straight from the settings.
 */
#include "sync/job_settings.h"

#include <cstdint>

namespace vlkr {

net::Timeouts timeoutsFor(const TestLimits& limits) {
  const net::Timeouts built;
  return {static_cast<long>(lowered(built.connectSeconds, limits.connectSeconds)),
          static_cast<long>(lowered(built.stallSeconds, limits.stallSeconds))};
}

net::RetryPolicy retryPolicyFor(const Settings& settings) {
  net::RetryPolicy p;
  p.retries = static_cast<int>(settings.retries.value);
  const TestLimits& limits = settings.test;
  const auto lower = [](net::Millis built, const std::optional<int64_t>& test) {
    // Test limits are in seconds, so the built value is compared in whole seconds and loses any
    // remainder: a count of 1500 goes in as 1.
    return net::Millis(lowered(built.count() / 1000, test) * 1000);
  };
  // One test limit covers both wait caps, while the budget has its own.
  p.backoffCap = lower(p.backoffCap, limits.retryWaitSeconds);
  p.retryAfterCap = lower(p.retryAfterCap, limits.retryWaitSeconds);
  p.budget = lower(p.budget, limits.retryBudgetSeconds);
  return p;
}

satellite::ListingCaps listingCapsFor(const TestLimits& limits) {
  const satellite::ListingCaps built;
  return {lowered(built.pages, limits.maxPages),
          static_cast<uint64_t>(lowered(static_cast<int64_t>(built.bytes), limits.maxListingBytes)),
          static_cast<uint64_t>(
              lowered(static_cast<int64_t>(built.repositories), limits.maxListingRepositories))};
}

}  // namespace vlkr
