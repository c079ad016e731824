#include "sync/cache_folders.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "common/files.h"
#include "common/paths.h"

namespace vlkr {

namespace {

// The longest repo id that name begins with (case matters), or nullptr;
// sortedIds is sorted. A folder "a-vlkr-cache-b-vlkr-cache-<hash>" is the
// cache of "a-vlkr-cache-b"'s repository, not of "a"'s. Looking up each
// prefix keeps a scan of many folders against many ids cheap.
const std::string* longestRepoIdOf(std::string_view name,
                                   const std::vector<std::string>& sortedIds) {
  for (size_t len = name.size() + 1; len-- > 0;) {
    const std::string_view prefix = name.substr(0, len);
    const auto it = std::ranges::lower_bound(
        sortedIds, prefix, {}, [](const std::string& s) { return std::string_view(s); });
    if (it != sortedIds.end() && *it == prefix) return &*it;
  }
  return nullptr;
}

}  // namespace

CacheScan scanCacheRoots(const std::vector<std::string>& roots,
                         const std::vector<std::string>& repoIds) {
  std::vector<std::string> sortedCopy;
  if (!std::ranges::is_sorted(repoIds)) {
    sortedCopy = repoIds;
    std::ranges::sort(sortedCopy);
  }
  const std::vector<std::string>& sortedIds = sortedCopy.empty() ? repoIds : sortedCopy;
  CacheScan scan;
  Error firstMissing;
  std::set<std::string> takenNames;
  for (const std::string& root : roots) {
    auto entries = listDir(root);
    if (!entries.ok()) {
      if (!entries.err.isNotFound()) {
        scan.err = Error::wrap("failed to read " + root, entries.err);
        scan.failedRoot = root;
        return scan;
      }
      if (!firstMissing) firstMissing = entries.err;
      continue;
    }
    ScannedRoot& scanned = scan.roots.emplace_back();
    scanned.root = root;
    for (const DirEntry& e : entries.value) {
      if (e.type != EntryType::Dir) continue;
      const std::string* id = longestRepoIdOf(e.name, sortedIds);
      if (!id) continue;
      scanned.folders.push_back(
          {e.name, joinPath(root, e.name), *id, takenNames.insert(e.name).second});
    }
  }
  if (scan.roots.empty() && !roots.empty()) {
    scan.err = Error::wrap("failed to read " + roots.front(), firstMissing);
    scan.failedRoot = roots.front();
  }
  return scan;
}

}  // namespace vlkr
