// The two files job 1 leaves in the working directory: the repositories
// JSON file (raw elements re-indented) and the dnf repo file. Both are
// written as they are made, in pieces, so that a listing of any size costs
// the listing and one buffer; each is still whole or absent (AtomicFile).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "json/json.h"

namespace vlkr {

inline constexpr const char* kRepositoriesFile = "satellite_repositories.json";
inline constexpr const char* kRepoFile = "vlkr-server-cache.repo";

// A decoded repository: the members of a raw element that job 1 reads.
using RepoObject = std::map<std::string, json::Value>;

// Decodes one raw element as a whole decode into a map would (the same
// elements fail, with the same errors), keeping "id", "name",
// "content_type", "url" and "label".
Result<RepoObject> decodeRepository(std::string_view raw);
// Calls f with each element of repos that decodes, in order, one at a time.
void forEachRepository(const std::vector<std::string>& repos,
                       const std::function<void(const RepoObject&)>& f);

// The text under key, or "" when absent or not a JSON string.
std::string getStr(const RepoObject& obj, const std::string& key);
// The repo id of a repository: its "label" text with CR and LF removed (a
// server must not be able to add lines to the repo file), then "-vlkr-cache".
std::string repoIdFor(const RepoObject& obj);

Error saveRepositoriesToFile(const std::vector<std::string>& repos);
// One stanza for each element of repos that decodes.
Error saveRepoFile(const std::vector<std::string>& repos,
                   const std::map<std::string, std::string>& sslKeys);

}  // namespace vlkr
