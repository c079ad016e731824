// The two files job 1 leaves in its working folder: the repositories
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
#include "common/work_folder.h"

namespace vlkr {

inline constexpr const char* kRepositoriesFile = "satellite_repositories.json";
inline constexpr const char* kRepoFile = "vlkr-server-cache.repo";

// What job 1 reads of one repository element: the table's columns, the
// repo file's texts and the label its repo id comes from.
struct Repository {
  std::string ID;  // as the table shows it: "<nil>" when absent
  // The member's text; "" when absent or not a JSON string.
  std::string Name;
  std::string ContentType;
  std::string URL;
  std::string Label;
};

// Decodes one raw element as a whole decode into a map would (the same
// elements fail, with the same errors).
Result<Repository> decodeRepository(std::string_view raw);
// Calls f with each element of raws that decodes, in order, one at a time.
void forEachRepository(const std::vector<std::string>& raws,
                       const std::function<void(const Repository&)>& f);

// The repo id of a repository: its label with CR and LF removed (a server
// must not be able to add lines to the repo file), then "-vlkr-cache".
std::string repoIdFor(const Repository& repo);

// Both write in folder, through its descriptor; its shown name is in the
// printed line.
Error saveRepositoriesToFile(const WorkFolder& folder, const std::vector<std::string>& raws);
// One stanza for each element of raws that decodes.
Error saveRepoFile(const WorkFolder& folder, const std::vector<std::string>& raws,
                   const std::map<std::string, std::string>& sslKeys);

}  // namespace vlkr
