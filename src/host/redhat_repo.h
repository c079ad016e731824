// Reads the first value of the five wanted keys of the host's redhat.repo
// (client certificate and key, CA, GPG key, metadata expiry). Never fails:
// problems are printed and give an empty map.
#pragma once

#include <map>
#include <string>

namespace vlkr {

inline constexpr const char* kRedhatRepoPath = "/etc/yum.repos.d/redhat.repo";

std::map<std::string, std::string> parseRedhatRepo(const std::string& path = kRedhatRepoPath);

}  // namespace vlkr
