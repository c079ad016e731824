// Job 2: catalogue, filter, listing, confirmation, downloads, patch archive.
#pragma once

#include "common/settings.h"
#include "common/work_folder.h"
#include "console/line_reader.h"

namespace vlkr {

// True when the job did its work or nothing was asked of it; false when it
// printed a failure.
// Works in folder, the one the run locked.
[[nodiscard]] bool handleDownloadPatch(LineReader& reader, const Settings& settings,
                                       const WorkFolder& folder);

}  // namespace vlkr
