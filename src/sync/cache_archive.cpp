#include "sync/cache_archive.h"

#include "archive/archive_file.h"
#include "archive/zip_adders.h"
#include "archive/zip_writer.h"
#include "common/out.h"
#include "common/text.h"

namespace vlkr {

namespace {

void printScanning(const std::string& root) {
  out("\nScanning " + visibleText(root) + " for matching repository cache folders...\n");
}

struct CacheFolderToPack {
  std::string root;
  std::string path;
};

}  // namespace

Result<bool> createDnfCacheArchive(const WorkFolder& folder,
                                   const std::vector<std::string>& repoIds,
                                   const std::vector<std::string>& cacheRoots) {
  const CacheScan scan = scanCacheRoots(cacheRoots, repoIds);
  if (scan.err) {
    printScanning(scan.failedRoot);
    return scan.err;
  }

  std::vector<CacheFolderToPack> matched;
  for (const ScannedRoot& root : scan.roots) {
    printScanning(root.root);
    for (const CacheFolder& f : root.folders) {
      if (!f.taken) {
        out("  Skipped: " + visibleText(f.path) + " (a folder of that name is already taken)\n");
        continue;
      }
      matched.push_back({root.root, f.path});
      out("  Found: " + visibleText(f.path) + "\n");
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
  for (const CacheFolderToPack& f : matched) matchedDirs.push_back(f.path);
  const auto addFolders = [&](ZipWriter& zw) {
    for (const CacheFolderToPack& f : matched) {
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
