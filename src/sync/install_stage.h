// The install stage of job 1 (root only): repo file into /etc/yum.repos.d,
// the dnf/yum cache commands, then the cache archive and air-gap package.
#pragma once

#include <string>
#include <vector>

#include "common/work_folder.h"

namespace vlkr {

inline constexpr const char* kInstalledRepoPath = "/etc/yum.repos.d/vlkr-server-cache.repo";

// True when everything was installed, refreshed and packed, or when the
// stage does not apply (not root); false when it printed a failure.
// repositoriesFileWritten tells whether this run wrote the repositories
// file: the package is never built from an earlier run's file. The repo
// file is read from folder and the archives written there, through its
// descriptor; dnf and yum run in the working directory, which is folder
// (they read and write none of its files).
[[nodiscard]] bool installRepoAndRefreshCache(const WorkFolder& folder,
                                              const std::vector<std::string>& repoIds,
                                              bool repositoriesFileWritten);

}  // namespace vlkr
