#include "sync/sync_workflow.h"

#include <map>
#include <string>
#include <vector>

#include "common/out.h"
#include "common/text.h"
#include "host/redhat_repo.h"
#include "json/json.h"
#include "satellite/satellite.h"
#include "sync/export_files.h"
#include "sync/install_stage.h"

namespace vlkr {

namespace {

constexpr size_t kNameCut = 48;
constexpr size_t kUrlCut = 40;

// Decodes every element; those that are not objects are warned about and left out.
std::vector<RepoObject> decodeRepositories(const std::vector<std::string>& repos) {
  std::vector<RepoObject> repoMaps;
  for (const std::string& raw : repos) {
    Result<RepoObject> obj = json::decodeObjectMap(raw);
    if (!obj.ok()) {
      out("Warning: failed to decode a repository entry: " + visibleText(obj.err.text()) + "\n");
      continue;
    }
    repoMaps.push_back(std::move(obj.value));
  }
  return repoMaps;
}

std::string idText(const RepoObject& obj) {
  const auto it = obj.find("id");
  return it == obj.end() ? "<nil>" : json::valueText(it->second);
}

std::string tableRow(std::string_view id, std::string_view name, std::string_view contentType,
                     std::string_view url) {
  return padRight(id, 6) + " " + padRight(name, 50) + " " + padRight(contentType, 15) + " " +
         std::string(url) + "\n";
}

// The columns pad what is shown: the server's text, cut where the table cuts
// it, with its control bytes made visible.
std::string repositoryRow(const RepoObject& obj) {
  return tableRow(visibleText(idText(obj)),
                  visibleText(cutBytes(getStr(obj, "name"), kNameCut, "..")),
                  visibleText(getStr(obj, "content_type")),
                  visibleText(cutBytes(getStr(obj, "url"), kUrlCut, "...")));
}

void printRepositoryTable(const std::vector<RepoObject>& repoMaps) {
  out("\n--- Repositories ---\n");
  out(tableRow("ID", "Name", "Content Type", "URL"));
  out(std::string(120, '-') + "\n");
  for (const RepoObject& obj : repoMaps) out(repositoryRow(obj));
}

// A server must not be able to smuggle a line break into a repo id.
std::string withoutLineBreaks(std::string s) {
  std::erase_if(s, [](char c) { return c == '\r' || c == '\n'; });
  return s;
}

std::vector<std::string> repoLabelsOf(const std::vector<RepoObject>& repoMaps) {
  std::vector<std::string> labels;
  labels.reserve(repoMaps.size());
  for (const RepoObject& obj : repoMaps)
    labels.push_back(withoutLineBreaks(getStr(obj, "label")) + "-vlkr-cache");
  return labels;
}

}  // namespace

bool performSatelliteSync(const config::SatelliteConfig& cfg) {
  Result<std::vector<std::string>> repos = satellite::FetchAllRepositories(cfg);
  if (!repos.ok()) {
    out("\nError during metadata sync: " + visibleText(repos.err.text()) + "\n");
    return false;
  }
  if (repos.value.empty()) {
    out("\nNo repositories found.\n");
    return true;
  }

  const std::vector<RepoObject> repoMaps = decodeRepositories(repos.value);
  printRepositoryTable(repoMaps);

  // The job goes on without the file, but the package will not be built from an older one.
  const Error saved = saveRepositoriesToFile(repos.value);
  if (saved) out("\nError saving repositories to file: " + visibleText(saved.text()) + "\n");

  const std::map<std::string, std::string> sslKeys = parseRedhatRepo();
  if (Error err = saveRepoFile(repoMaps, sslKeys)) {
    out("\nError saving repo file: " + visibleText(err.text()) + "\n");
    return false;
  }
  const bool installed = installRepoAndRefreshCache(repoLabelsOf(repoMaps), saved.ok());
  return installed && saved.ok();
}

}  // namespace vlkr
