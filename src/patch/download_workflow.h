// Job 2: catalogue, filter, listing, confirmation, downloads, patch archive.
#pragma once

#include "console/line_reader.h"

namespace vlkr {

void handleDownloadPatch(LineReader& reader);

}  // namespace vlkr
