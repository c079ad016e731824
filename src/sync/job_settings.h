// The run's Settings turned into the configs of the modules the jobs drive,
// so that net/ and satellite/ know nothing of the environment: each module
// keeps its own limits, and a lower one that a test asked for replaces it.
#pragma once

#include "common/settings.h"
#include "net/https_client.h"
#include "net/retry_rules.h"
#include "satellite/satellite.h"

namespace vlkr {

// The connect time-out and stall window of every transfer.
net::Timeouts timeoutsFor(const TestLimits& limits);
// The retries of every transfer (VELKARIS_RETRIES), their waits and budget.
net::RetryPolicy retryPolicyFor(const Settings& settings);
// The caps of job 1's listing.
satellite::ListingCaps listingCapsFor(const TestLimits& limits);

}  // namespace vlkr
