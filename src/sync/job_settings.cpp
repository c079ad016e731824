#include "sync/job_settings.h"

#include <cstdint>

namespace vlkr {

net::Timeouts timeoutsFor(const TestLimits& limits) {
  const net::Timeouts built;
  return {static_cast<long>(lowered(built.connectSeconds, limits.connectSeconds)),
          static_cast<long>(lowered(built.stallSeconds, limits.stallSeconds))};
}

satellite::ListingCaps listingCapsFor(const TestLimits& limits) {
  const satellite::ListingCaps built;
  return {lowered(built.pages, limits.maxPages),
          static_cast<uint64_t>(lowered(static_cast<int64_t>(built.bytes), limits.maxListingBytes)),
          static_cast<uint64_t>(
              lowered(static_cast<int64_t>(built.repositories), limits.maxListingRepositories))};
}

}  // namespace vlkr
