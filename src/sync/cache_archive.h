// The cache archive: the dnf cache folders of this run's repositories,
// written in the run's working folder, through its descriptor.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/work_folder.h"

namespace vlkr {

// dnf 4 (RHEL 8, 9 and 10) keeps its metadata cache in the first, dnf5
// (Fedora 41 and later) in the second; both name a repository's folder
// "<repo id>-<16 hex digits>".
inline constexpr const char* kDnfCacheDir = "/var/cache/dnf";
inline constexpr const char* kDnf5CacheDir = "/var/cache/libdnf5";

inline constexpr const char* kCacheArchiveName = "vlkr-repo-cache.zip";

// Packs the folders directly under each cache root whose names begin with
// one of repoIds into "vlkr-repo-cache.zip" in folder, entry names relative
// to their root. A root that does not exist is passed over; the first one's
// error stands when none exists. True when this run wrote the archive; false,
// with no archive touched, when no folder matches.
[[nodiscard]] Result<bool> createDnfCacheArchive(const WorkFolder& folder,
                                                 const std::vector<std::string>& repoIds,
                                                 const std::vector<std::string>& cacheRoots = {
                                                     kDnfCacheDir, kDnf5CacheDir});
}  // namespace vlkr
