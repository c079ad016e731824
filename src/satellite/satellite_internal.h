// The listing's caps and their check, for satellite.cpp and its tests only.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "common/text.h"
#include "satellite/satellite.h"

namespace vlkr::satellite {

// A limit, or the lower one a test asks for through env name.
inline int64_t limitFromEnv(const char* name, int64_t limit) {
  return intFromEnv(name, 1, limit, limit);
}

struct ListingCaps {
  int64_t pages = limitFromEnv("VLKR_TEST_MAX_PAGES", kMaxPages);
  uint64_t bytes = static_cast<uint64_t>(
      limitFromEnv("VLKR_TEST_MAX_LISTING_BYTES", static_cast<int64_t>(kMaxListingBytes)));
  uint64_t repositories = static_cast<uint64_t>(limitFromEnv(
      "VLKR_TEST_MAX_LISTING_REPOSITORIES", static_cast<int64_t>(kMaxListingRepositories)));
};

// The listing so far (its elements and their raw bytes) against its caps;
// checked after each page, which is itself bounded by kMaxPageBytes.
// pageNumber names the page in the error.
Error checkListingSize(uint64_t repositories, uint64_t bytes, const ListingCaps& caps,
                       int64_t pageNumber);

}  // namespace vlkr::satellite
