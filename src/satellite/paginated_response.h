// One decoded page of the repositories API. Only "total" and "results" are
// read (names matched exactly, then ignoring letter case; a later duplicate
// wins); "total" must be an integer that fits 64 bits, "results" an array or
// null; the literal null is an empty page. Elements are copied out of the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vlkr::satellite {

struct PaginatedResponse {
  int64_t Total = 0;
  size_t Received = 0;         // elements of this page's "results"
  uint64_t ReceivedBytes = 0;  // their raw bytes
};

// Appends the page's elements to *into. On failure *into is as it was.
Result<PaginatedResponse> decodePaginatedResponse(std::string_view body,
                                                  std::vector<std::string>* into);

}  // namespace vlkr::satellite
