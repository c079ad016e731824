// The Satellite repository client: lists every repository of a Satellite
// server through its repositories API, ten per page, and returns each one as
// the exact bytes the server sent. Progress goes to the console; a failure on
// any page discards everything fetched so far and comes back as an Error.
//
// Against a hostile server: a page body over kMaxPageBytes (as it arrives or
// decoded) fails the page as "API request failed for page N"; a page without
// any repository ends the listing whatever its "total" says; the listing
// fails after kMaxPages pages. For tests only, env VLKR_TEST_MAX_PAGES (1 to
// kMaxPages) lowers the page cap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/satellite_config.h"

namespace vlkr::satellite {

inline constexpr int kPageSize = 10;
inline constexpr uint64_t kMaxPageBytes = 64 << 20;
inline constexpr int64_t kMaxPages = 100000;  // a million repositories

Result<std::vector<std::string>> FetchAllRepositories(const config::SatelliteConfig& cfg);

}  // namespace vlkr::satellite
