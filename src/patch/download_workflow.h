// Job 2: catalogue, filter, listing, confirmation, downloads, patch archive.
#pragma once

#include "common/settings.h"
#include "console/line_reader.h"

namespace vlkr {

// True when the job did its work or nothing was asked of it; false when it
// printed a failure.
[[nodiscard]] bool handleDownloadPatch(LineReader& reader, const Settings& settings);

}  // namespace vlkr
