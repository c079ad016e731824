#include "sync/sync_workflow.h"

#include <iterator>
#include <map>
#include <set>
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

// Decodes every element once, before the table, for the warnings about those
// that are not objects. Nothing decoded is kept: each later step decodes the
// element it needs again, so that job 1 holds the raw listing and one
// decoded element at a time, never a decoded copy of every repository.
void warnAboutUndecodable(const std::vector<std::string>& repos) {
  for (std::string_view raw : repos) {
    Result<RepoObject> obj = decodeRepository(raw);
    if (!obj.ok())
      out("Warning: failed to decode a repository entry: " + visibleText(obj.err.text()) + "\n");
  }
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

void printRepositoryTable(const std::vector<std::string>& repos) {
  out("\n--- Repositories ---\n");
  out(tableRow("ID", "Name", "Content Type", "URL"));
  out(std::string(120, '-') + "\n");
  forEachRepository(repos, [](const RepoObject& obj) { out(repositoryRow(obj)); });
}

// The repo ids the install stage looks for, each once: it only matches
// cache folder names against them, and a listing of a million elements
// without labels would otherwise hold a million copies of "-vlkr-cache".
std::vector<std::string> repoLabelsOf(const std::vector<std::string>& repos) {
  std::set<std::string> labels;
  forEachRepository(repos, [&](const RepoObject& obj) { labels.insert(repoIdFor(obj)); });
  return {std::make_move_iterator(labels.begin()), std::make_move_iterator(labels.end())};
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

  warnAboutUndecodable(repos.value);
  printRepositoryTable(repos.value);

  // The job goes on without the file, but the package will not be built from an older one.
  const Error saved = saveRepositoriesToFile(repos.value);
  if (saved) out("\nError saving repositories to file: " + visibleText(saved.text()) + "\n");

  const std::map<std::string, std::string> sslKeys = parseRedhatRepo();
  if (Error err = saveRepoFile(repos.value, sslKeys)) {
    out("\nError saving repo file: " + visibleText(err.text()) + "\n");
    return false;
  }
  const std::vector<std::string> repoLabels = repoLabelsOf(repos.value);
  repos.value = std::vector<std::string>();  // the install stage needs none of it
  const bool installed = installRepoAndRefreshCache(repoLabels, saved.ok());
  return installed && saved.ok();
}

}  // namespace vlkr
