#include "sync/export_files.h"

namespace vlkr {

std::string getStr(const RepoObject& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->second.kind != json::Kind::String) return "";
  return it->second.string;
}

Error saveRepositoriesToFile(const std::vector<std::string>& repos) {
  (void)repos;
  return {};
}

Error saveRepoFile(const std::vector<RepoObject>& repoMaps,
                   const std::map<std::string, std::string>& sslKeys) {
  (void)repoMaps;
  (void)sslKeys;
  return {};
}

}  // namespace vlkr
