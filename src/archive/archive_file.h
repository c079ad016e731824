// Opening an archive file the way every builder does: read and write,
// created (0666 less the umask) or truncated.
#pragma once

#include <string>

#include "common/error.h"

namespace vlkr {

Result<int> openArchiveFile(const std::string& path);

}  // namespace vlkr
