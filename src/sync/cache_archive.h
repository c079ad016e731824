// The cache archive: the dnf cache folders of this run's repositories,
// written in the run's working folder, through its descriptor.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/work_folder.h"
#include "sync/cache_folders.h"

namespace vlkr {

inline constexpr const char* kCacheArchiveName = "vlkr-repo-cache.zip";

// Packs the cache folders of repoIds (sync/cache_folders.h) into
// "vlkr-repo-cache.zip" in folder, entry names relative to their root. A root
// that does not exist is passed over; the first one's error stands when none
// exists. True when this run wrote the archive; false, with no archive
// touched, when no folder matches.
[[nodiscard]] Result<bool> createDnfCacheArchive(const WorkFolder& folder,
                                                 const std::vector<std::string>& repoIds,
                                                 const std::vector<std::string>& cacheRoots = {
                                                     kDnfCacheDir, kDnf5CacheDir});
}  // namespace vlkr
