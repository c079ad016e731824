// The install stage of job 1 (root only): repo file into /etc/yum.repos.d,
// the dnf/yum cache commands, then the cache archive and air-gap package.
#pragma once

#include <string>
#include <vector>

namespace vlkr {

inline constexpr const char* kInstalledRepoPath = "/etc/yum.repos.d/vlkr-server-cache.repo";

void installRepoAndRefreshCache(const std::vector<std::string>& repoLabels);

}  // namespace vlkr
