/*
 * Works out which repositories have a usable cache and prints the verdict. The scan yields folders
 * already assigned to a repo id; a folder with a usable repomd.xml marks its id as cached, and the
 * ids left over become the missing list. Printing works from that account alone and reads no
 * files.
 */
#include "sync/cache_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "common/fd.h"
#include "common/out.h"
#include "common/text.h"

namespace vlkr {

namespace {

constexpr size_t kNamed = 10;

// O_NOFOLLOW refuses a link only in the last component of name; links earlier in the path are
// still followed.
FileDescriptor openFolderAt(int parent, const char* name) {
  return FileDescriptor(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// What dnf reads first when it opens a cache; without it the folder is no cache.
bool holdsRepomd(const std::string& folder) {
  const FileDescriptor dir = openFolderAt(AT_FDCWD, folder.c_str());
  if (!dir.valid()) return false;
  // Opened relative to dir, so the lookup stays in the folder just opened even if its path is
  // renamed meanwhile.
  const FileDescriptor repodata = openFolderAt(dir.get(), "repodata");
  if (!repodata.valid()) return false;
  struct stat st;
  return ::fstatat(repodata.get(), "repomd.xml", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && st.st_size > 0;
}

std::string namedList(const std::vector<std::string>& names) {
  std::string list;
  for (size_t i = 0; i < names.size() && i < kNamed; ++i)
    list += (i == 0 ? "" : ", ") + visibleText(names[i]);
  // Twelve names give the first ten and then "and 2 more".
  if (names.size() > kNamed) list += " and " + std::to_string(names.size() - kNamed) + " more";
  return list;
}

}  // namespace

CacheAccount checkRepositoryCaches(const std::vector<std::string>& repoIds,
                                   const std::vector<std::string>& cacheRoots) {
  CacheAccount account;
  account.repositories = repoIds.size();
  const CacheScan scan = scanCacheRoots(cacheRoots, repoIds);
  account.scanErr = scan.err;
  std::set<std::string> cached;
  for (const ScannedRoot& root : scan.roots) {
    for (const CacheFolder& f : root.folders) {
      // One good folder is enough for an id, so its other folders are not opened. A folder that is
      // not taken cannot count.
      if (f.taken && !cached.contains(f.repoId) && holdsRepomd(f.path)) cached.insert(f.repoId);
    }
  }
  for (const std::string& id : repoIds) {
    if (!cached.contains(id)) account.missing.push_back(id);
  }
  return account;
}

void printCacheAccount(const CacheAccount& account) {
  if (account.complete()) {
    out("\nDone! Repository cache has been refreshed.\n");
    return;
  }
  // Has to come before the warning, since missing is usually filled here too. An empty id list
  // also lands here, because cached() is then 0.
  if (account.none()) {
    out("\nError: no repository cache was built; no air-gap package was made\n");
    if (account.scanErr) out("  " + visibleText(account.scanErr.text()) + "\n");
    return;
  }
  out("\nWarning: the metadata cache is incomplete: " + std::to_string(account.missing.size()) +
      " of " + std::to_string(account.repositories) +
      " repositories have no cache: " + namedList(account.missing) + "\n");
}

}  // namespace vlkr
