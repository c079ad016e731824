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
// repoLabels into "vlkr-repo-cache.zip". True when this run wrote it; false
// (success without an archive) when no folder matched.
[[nodiscard]] Result<bool> createDnfCacheArchive(const std::vector<std::string>& repoLabels,
                                                 const std::string& cacheDir = kDnfCacheDir);

// Which members of the package this run wrote: a package is never built
// around an earlier run's file.
struct FreshMembers {
  bool repositoriesFile = false;
  bool cacheArchive = false;
};
// Packs the three members into "vlkr-rhel-metadata.zip" under "airgap/".
[[nodiscard]] Error createAirgapPackage(const FreshMembers& fresh);

}  // namespace vlkr
