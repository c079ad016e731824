/*
 * Collects the cache folders whose names begin with a wanted repo id and packs them into one ZIP.
 * Every root is listed before any entry is looked at; the entries are then filtered into a list of
 * matches, and only a non-empty list reaches writeArchive. The caller can tell three outcomes
 * apart: an error, false for no match, and true for an archive written.
 */
#include "sync/cache_archive.h"

#include <algorithm>
#include <set>
#include <utility>

#include "archive/archive_file.h"
#include "archive/zip_adders.h"
#include "archive/zip_writer.h"
#include "common/files.h"
#include "common/out.h"
#include "common/paths.h"
#include "common/text.h"

namespace vlkr {

namespace {

// The first repo id that the name begins with decides; case matters.
bool matchesRepoId(const std::string& name, const std::vector<std::string>& repoIds) {
  return std::ranges::any_of(repoIds, [&](const std::string& id) { return name.starts_with(id); });
}

void printScanning(const std::string& root) {
  out("\nScanning " + visibleText(root) + " for matching repository cache folders...\n");
}

// The root travels with the path because entry names are made relative to it: /var/cache/dnf/x-1
// goes in as x-1 when the root is /var/cache/dnf.
struct CacheFolder {
  std::string root;
  std::string path;
};

// Lists every root that exists; the first root's "no such file" error when none does.
Result<std::vector<std::pair<std::string, std::vector<DirEntry>>>> listCacheRoots(
    const std::vector<std::string>& roots) {
  std::vector<std::pair<std::string, std::vector<DirEntry>>> listed;
  Error firstMissing;
  for (const std::string& root : roots) {
    auto entries = listDir(root);
    if (entries.ok()) {
      listed.emplace_back(root, std::move(entries.value));
    } else if (!entries.err.isNotFound()) {
      // The caller prints this line only once all roots are listed, so a failing root has to
      // announce itself here, ahead of its error.
      printScanning(root);
      return Error::wrap("failed to read " + root, entries.err);
    } else if (!firstMissing) {
      firstMissing = entries.err;
    }
  }
  // An empty roots list is not an error: it returns an empty listing, and the check also keeps
  // front() from being called on an empty vector.
  if (listed.empty() && !roots.empty()) {
    printScanning(roots.front());
    return Error::wrap("failed to read " + roots.front(), firstMissing);
  }
  return listed;
}

}  // namespace

Result<bool> createDnfCacheArchive(const WorkFolder& folder,
                                   const std::vector<std::string>& repoIds,
                                   const std::vector<std::string>& cacheRoots) {
  auto roots = listCacheRoots(cacheRoots);
  if (!roots.ok()) return roots.err;

  std::vector<CacheFolder> matched;
  // Shared by all roots, which are walked in the given order: if both hold x-1, the first root's
  // folder is packed and the second's is only reported as skipped.
  std::set<std::string> takenNames;
  for (const auto& [root, entries] : roots.value) {
    printScanning(root);
    for (const DirEntry& e : entries) {
      // A plain file is passed over even when its name begins with a repo id.
      if (e.type != EntryType::Dir || !matchesRepoId(e.name, repoIds)) continue;
      const std::string path = joinPath(root, e.name);
      // Both roots unpack into one folder on the offline host: one name, one entry.
      if (!takenNames.insert(e.name).second) {
        out("  Skipped: " + visibleText(path) + " (a folder of that name is already taken)\n");
        continue;
      }
      matched.push_back({root, path});
      out("  Found: " + visibleText(path) + "\n");
    }
  }
  if (matched.empty()) {
    out("  No matching DNF cache folders found.\n");
    return false;
  }
  out("  Matched " + std::to_string(matched.size()) + " folder(s). Creating " + kCacheArchiveName +
      "...\n");

  std::vector<std::string> matchedDirs;
  matchedDirs.reserve(matched.size());
  for (const CacheFolder& f : matched) matchedDirs.push_back(f.path);
  const auto addFolders = [&](ZipWriter& zw) {
    for (const CacheFolder& f : matched) {
      if (Error e = addDirToZip(zw, f.path, f.root))
        return Error::wrap("failed to add " + f.path + " to archive", e);
    }
    return Error();
  };
  if (Error e =
          writeArchive(ArchiveTarget::named(kCacheArchiveName, folder.fd, matchedDirs), addFolders))
    return e;
  out("  DNF cache archive created: " + visibleText(folder.shown) + "/" + kCacheArchiveName + "\n");
  return true;
}

}  // namespace vlkr
