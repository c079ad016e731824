// The patch archive: every "PCH-" folder of a directory packed into
// "vlkr-patches.zip" there, the folders removed once the archive is complete.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace vlkr {

// True when no failure was printed ([WARN] lines and "nothing to compress" are not failures).
[[nodiscard]] bool compressPatchDirectories(const std::string& outputDir);
Error createBatchZip(const std::string& zipPath, const std::vector<std::string>& dirs,
                     const std::string& basePath);

}  // namespace vlkr
