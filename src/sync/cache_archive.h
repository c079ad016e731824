// The cache archive: the dnf cache folders of this run's repositories,
// written in the working directory.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "sync/cache_folders.h"

namespace vlkr {

inline constexpr const char* kCacheArchiveName = "vlkr-repo-cache.zip";

// Packs the cache folders of repoLabels (sync/cache_folders.h) into "vlkr-repo-cache.zip", entry
// names relative to their root. A root that does not exist is passed over; the first one's error
// stands when none exists. True when this run wrote the archive; false, with
// no archive touched, when no folder matches. shownFolder names the working
// folder in the printed lines.
[[nodiscard]] Result<bool> createDnfCacheArchive(const std::string& shownFolder,
                                                 const std::vector<std::string>& repoLabels,
                                                 const std::vector<std::string>& cacheRoots = {
                                                     kDnfCacheDir, kDnf5CacheDir});
}  // namespace vlkr
