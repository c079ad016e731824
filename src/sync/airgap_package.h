// The air-gap package: the repo file, the repositories JSON and the cache
// archive in one ZIP, read from and written in the run's working folder
// through its descriptor.
#pragma once

#include "common/error.h"
#include "common/work_folder.h"

namespace vlkr {

// Which members of the package this run wrote: a package is never built
// around an earlier run's file. (The repo file is always this run's: the job
// ends before the install stage when it cannot be written.)
struct FreshMembers {
  bool repositoriesFile = false;  // satellite_repositories.json
  bool cacheArchive = false;      // vlkr-repo-cache.zip
};

// Packs the three members into "vlkr-rhel-metadata.zip" under "airgap/", with
// "vlkr-rhel-metadata.zip.sha256" beside it. Fails without touching either
// when a member is missing or was not written by this run (a missing one is
// reported first).
[[nodiscard]] Error createAirgapPackage(const WorkFolder& folder, const FreshMembers& fresh);

}  // namespace vlkr
