// Reads the first value of the five wanted keys of the host's redhat.repo
// (client certificate and key, CA, GPG key, metadata expiry). Never fails:
// problems are printed and give an empty map.
#pragma once

#include <map>
#include <string>

namespace vlkr {

inline constexpr const char* kRedhatRepoPath = "/etc/yum.repos.d/redhat.repo";

// With notFound, *notFound tells whether the file (or a folder on its path)
// does not exist, for a caller that explains what that means for its job.
std::map<std::string, std::string> parseRedhatRepo(const std::string& path = kRedhatRepoPath,
                                                   bool* notFound = nullptr);

}  // namespace vlkr
