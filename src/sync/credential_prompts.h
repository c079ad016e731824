// Job 1's entry: settles the Satellite credentials (reused or asked for,
// saved and read back) and hands them to the sync workflow.
#pragma once

#include "console/line_reader.h"

namespace vlkr {

void handleSatelliteSync(LineReader& reader);

}  // namespace vlkr
