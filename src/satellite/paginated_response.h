// One decoded page of the repositories API. Only "total" and "results" are
// read (names matched exactly, then ignoring letter case; a later duplicate
// wins); "total" must be an integer that fits 64 bits, "results" an array or
// null; the literal null is an empty page. Elements are copied out of the body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vlkr::satellite {

struct PaginatedResponse {
  int64_t Total = 0;
  std::vector<std::string> Results;
};

Result<PaginatedResponse> decodePaginatedResponse(std::string_view body);

}  // namespace vlkr::satellite
