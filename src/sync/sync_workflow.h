// Job 1 once the credentials are settled: repository listing and table, the
// two export files, the host keys and the install stage.
#pragma once

#include "common/settings.h"
#include "common/work_folder.h"
#include "config/satellite_config.h"

namespace vlkr {

// True when the job did its work; false when it printed a failure.
// Its files go into folder, the one the run locked (the working directory).
[[nodiscard]] bool performSatelliteSync(const config::SatelliteConfig& cfg,
                                        const Settings& settings, const WorkFolder& folder);

}  // namespace vlkr
