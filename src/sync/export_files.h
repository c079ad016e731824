// The two files job 1 leaves in the working directory: the repositories
// JSON file (raw elements re-indented) and the dnf repo file.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "json/json.h"

namespace vlkr {

inline constexpr const char* kRepositoriesFile = "satellite_repositories.json";
inline constexpr const char* kRepoFile = "vlkr-server-cache.repo";

using RepoObject = std::map<std::string, json::Value>;

// The text under key, or "" when absent or not a JSON string.
std::string getStr(const RepoObject& obj, const std::string& key);
// The repo id of a repository: its "label" text with CR and LF removed (a
// server must not be able to add lines to the repo file), then "-vlkr-cache".
std::string repoIdFor(const RepoObject& obj);

Error saveRepositoriesToFile(const std::vector<std::string>& repos);
Error saveRepoFile(const std::vector<RepoObject>& repoMaps,
                   const std::map<std::string, std::string>& sslKeys);

}  // namespace vlkr
