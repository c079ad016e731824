// The install stage of job 1 (root only): repo file into /etc/yum.repos.d,
// the dnf/yum cache commands, then the cache archive and air-gap package.
#pragma once

#include <string>
#include <vector>

namespace vlkr {

inline constexpr const char* kInstalledRepoPath = "/etc/yum.repos.d/vlkr-server-cache.repo";

// True when everything was installed, refreshed and packed, or when the
// stage does not apply (not root); false when it printed a failure.
// repositoriesFileWritten tells whether this run wrote the repositories
// file: the package is never built from an earlier run's file. shownFolder
// names the working folder in the printed lines.
[[nodiscard]] bool installRepoAndRefreshCache(const std::string& shownFolder,
                                              const std::vector<std::string>& repoLabels,
                                              bool repositoriesFileWritten);

}  // namespace vlkr
