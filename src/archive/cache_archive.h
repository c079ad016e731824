// The cache archive (matching dnf cache folders) and the air-gap package
// (repo file, repositories JSON, cache archive), both written in the
// working directory.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace vlkr {

inline constexpr const char* kDnfCacheDir = "/var/cache/dnf";

// Packs the folders directly under cacheDir whose names begin with one of
// repoLabels into "vlkr-repo-cache.zip"; success without an archive when none match.
Error createDnfCacheArchive(const std::vector<std::string>& repoLabels,
                            const std::string& cacheDir = kDnfCacheDir);
// Packs the three members into "vlkr-rhel-metadata.zip" under "airgap/".
Error createAirgapPackage();

}  // namespace vlkr
