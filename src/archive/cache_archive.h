// The cache archive (matching dnf cache folders) and the air-gap package
// (repo file, repositories JSON, cache archive), both written in the
// working directory.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace vlkr {

// dnf 4 keeps its metadata cache in the first, dnf5 in the second; both
// name a repository's folder "<repo id>-<16 hex digits>".
inline constexpr const char* kDnfCacheDir = "/var/cache/dnf";
inline constexpr const char* kDnf5CacheDir = "/var/cache/libdnf5";

// Which members of the package this run wrote: a package is never built
// around an earlier run's file. (The repo file is always this run's: the job
// ends before the install stage when it cannot be written.)
struct FreshMembers {
  bool repositoriesFile = false;  // satellite_repositories.json
  bool cacheArchive = false;      // vlkr-repo-cache.zip
};

// Packs the folders directly under each cache root whose names begin with
// one of repoLabels into "vlkr-repo-cache.zip", entry names relative to their
// root. A root that does not exist is passed over; the first one's error
// stands when none exists. True when this run wrote the archive; false, with
// no archive touched, when no folder matches.
[[nodiscard]] Result<bool> createDnfCacheArchive(
    const std::vector<std::string>& repoLabels,
    const std::vector<std::string>& cacheRoots = {kDnfCacheDir, kDnf5CacheDir});
// Packs the three members into "vlkr-rhel-metadata.zip" under "airgap/", with
// "vlkr-rhel-metadata.zip.sha256" beside it. Fails without touching either
// when a member is missing or was not written by this run (a missing one is
// reported first).
[[nodiscard]] Error createAirgapPackage(const FreshMembers& fresh);

}  // namespace vlkr
