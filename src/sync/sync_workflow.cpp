#include "sync/sync_workflow.h"

#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/out.h"
#include "common/text.h"
#include "host/redhat_repo.h"
#include "net/retrying_transfers.h"
#include "satellite/satellite.h"
#include "sync/export_files.h"
#include "sync/install_stage.h"
#include "sync/job_settings.h"

namespace vlkr {

namespace {

constexpr size_t kNameCut = 48;
constexpr size_t kUrlCut = 40;

// Decodes every element before the table, for the warnings about those that
// are not objects, and gathers the repo ids the install stage looks for,
// each once: it only matches cache folder names against them, and a listing
// of a million elements without labels would otherwise hold a million
// copies of "-vlkr-cache". No decoded element is kept: each later step
// decodes the element it needs again, so that job 1 holds the raw listing
// and one decoded element at a time (kept, the records of 900,000 tiny
// elements took four times the memory of the listing itself).
std::vector<std::string> warnAndGatherRepoIds(const std::vector<std::string>& raws) {
  std::set<std::string> repoIds;
  for (std::string_view raw : raws) {
    Result<Repository> repo = decodeRepository(raw);
    if (repo.ok()) {
      repoIds.insert(repoIdFor(repo.value));
    } else {
      out("Warning: failed to decode a repository entry: " + visibleText(repo.err.text()) + "\n");
    }
  }
  return {std::make_move_iterator(repoIds.begin()), std::make_move_iterator(repoIds.end())};
}

std::string tableRow(std::string_view id, std::string_view name, std::string_view contentType,
                     std::string_view url) {
  return padRight(id, 6) + " " + padRight(name, 50) + " " + padRight(contentType, 15) + " " +
         std::string(url) + "\n";
}

// The columns pad what is shown: the server's text, cut where the table cuts
// it, with its control bytes made visible.
std::string repositoryRow(const Repository& repo) {
  return tableRow(visibleText(repo.ID), visibleText(cutBytes(repo.Name, kNameCut, "..")),
                  visibleText(repo.ContentType), visibleText(cutBytes(repo.URL, kUrlCut, "...")));
}

// The listing, over transfers made here and handed down, as job 2 makes its
// downloader's.
Result<std::vector<std::string>> listRepositories(const config::SatelliteConfig& cfg,
                                                  const Settings& settings) {
  auto pool = satellite::createPagePool(static_cast<size_t>(settings.satelliteRequests.value),
                                        timeoutsFor(settings.test));
  if (!pool.ok()) return pool.err;
  net::RetryingTransfers retrying(*pool.value, retryPolicyFor(settings));
  return satellite::FetchAllRepositories(cfg, retrying, listingCapsFor(settings.test));
}

void printRepositoryTable(const std::vector<std::string>& raws) {
  out("\n--- Repositories ---\n");
  out(tableRow("ID", "Name", "Content Type", "URL"));
  out(std::string(120, '-') + "\n");
  forEachRepository(raws, [](const Repository& repo) { out(repositoryRow(repo)); });
}

}  // namespace

bool performSatelliteSync(const config::SatelliteConfig& cfg, const Settings& settings,
                          const WorkFolder& folder) {
  Result<std::vector<std::string>> repos = listRepositories(cfg, settings);
  if (!repos.ok()) {
    out("\nError during metadata sync: " + visibleText(repos.err.text()) + "\n");
    // The credentials were saved before the listing: the next run offers them again.
    if (satellite::IsLoginRefused(repos.err))
      out("  Hint: the saved user name and password were refused: answer n at \"Use saved "
          "credentials?\" next time to type them again.\n");
    return false;
  }
  if (repos.value.empty()) {
    out("\nNo repositories found.\n");
    return true;
  }

  const std::vector<std::string> repoIds = warnAndGatherRepoIds(repos.value);
  printRepositoryTable(repos.value);

  // The job goes on without the file, but the package will not be built from an older one.
  const Error saved = saveRepositoriesToFile(folder, repos.value);
  if (saved) out("\nError saving repositories to file: " + visibleText(saved.text()) + "\n");

  const std::map<std::string, std::string> sslKeys = parseRedhatRepo();
  if (Error err = saveRepoFile(folder, repos.value, sslKeys)) {
    out("\nError saving repo file: " + visibleText(err.text()) + "\n");
    return false;
  }
  repos.value = std::vector<std::string>();  // the install stage needs none of it
  const bool installed = installRepoAndRefreshCache(folder, repoIds, saved.ok());
  return installed && saved.ok();
}

}  // namespace vlkr
