// The listing's caps and their check, for satellite.cpp and its tests only.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "satellite/satellite.h"

namespace vlkr::satellite {

// The listing so far (its elements and their raw bytes) against its caps;
// checked after each page, which is itself bounded by kMaxPageBytes.
// pageNumber names the page in the error.
Error checkListingSize(uint64_t repositories, uint64_t bytes, const ListingCaps& caps,
                       int64_t pageNumber);

}  // namespace vlkr::satellite
