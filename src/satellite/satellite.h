// The Satellite repository client: lists every repository of a Satellite
// server through its repositories API, ten per page, and returns each one as
// the exact bytes the server sent. Progress goes to the console; a failure on
// any page discards everything fetched so far and comes back as an Error.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "config/satellite_config.h"

namespace vlkr::satellite {

inline constexpr int kPageSize = 10;

Result<std::vector<std::string>> FetchAllRepositories(const config::SatelliteConfig& cfg);

}  // namespace vlkr::satellite
