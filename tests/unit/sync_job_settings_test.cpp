// The settings as the jobs hand them to their modules.
#include <gtest/gtest.h>

#include <cstdint>

#include "sync/job_settings.h"

namespace vlkr {
namespace {

// A test lowers a limit; it never raises one, and an unset one keeps the module's.
TEST(JobSettings, ATestLowersALimitAndNeverRaisesOne) {
  TestLimits limits;
  limits.maxPages = 5;
  limits.maxListingBytes = int64_t{1} << 40;
  limits.maxListingRepositories = 20;
  const satellite::ListingCaps caps = listingCapsFor(limits);
  EXPECT_EQ(caps.pages, 5);
  EXPECT_EQ(caps.bytes, satellite::kMaxListingBytes);
  EXPECT_EQ(caps.repositories, 20u);

  limits.stallSeconds = 2;
  limits.connectSeconds = 3600;
  const net::Timeouts timeouts = timeoutsFor(limits);
  EXPECT_EQ(timeouts.stallSeconds, 2);
  EXPECT_EQ(timeouts.connectSeconds, net::Timeouts().connectSeconds);

  const satellite::ListingCaps built = listingCapsFor({});
  EXPECT_EQ(built.pages, satellite::kMaxPages);
  EXPECT_EQ(built.repositories, satellite::kMaxListingRepositories);
  EXPECT_EQ(timeoutsFor({}).stallSeconds, net::Timeouts().stallSeconds);

  Settings settings;
  settings.retries.value = 7;
  settings.test.retryWaitSeconds = 90;  // lowers the Retry-After cap alone
  settings.test.retryBudgetSeconds = 2;
  const net::RetryPolicy retry = retryPolicyFor(settings);
  EXPECT_EQ(retry.retries, 7);
  EXPECT_EQ(retry.backoffCap, net::RetryPolicy().backoffCap);
  EXPECT_EQ(retry.retryAfterCap, net::Millis(90'000));
  EXPECT_EQ(retry.budget, net::Millis(2'000));
  EXPECT_EQ(retryPolicyFor(Settings()).budget, net::Millis(15 * 60'000));
}

}  // namespace
}  // namespace vlkr
