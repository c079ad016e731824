// Job 1 once the credentials are settled: repository listing and table, the
// two export files, the host keys and the install stage.
#pragma once

#include <cstddef>

#include "config/satellite_config.h"

namespace vlkr {

// True when the job did its work; false when it printed a failure.
// pageRequests: Satellite pages asked for at once.
[[nodiscard]] bool performSatelliteSync(const config::SatelliteConfig& cfg, size_t pageRequests);

}  // namespace vlkr
