// Job 1's entry: settles the Satellite credentials (reused or asked for,
// saved and read back) and hands them to the sync workflow.
#pragma once

#include "common/settings.h"
#include "common/work_folder.h"
#include "console/line_reader.h"

namespace vlkr {

// True when the job did its work (or stopped where an ordinary user's run
// stops); false when it printed a failure.
[[nodiscard]] bool handleSatelliteSync(LineReader& reader, const Settings& settings,
                                       const WorkFolder& folder);

}  // namespace vlkr
