// Job 1's account of the metadata cache: after the cache commands, whether
// each repository of the run has a cache that dnf can use offline. A
// package is never called complete when it is not.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "sync/cache_folders.h"

namespace vlkr {

struct CacheAccount {
  size_t repositories = 0;           // repo ids checked
  std::vector<std::string> missing;  // those without a cache, in list order
  Error scanErr;                     // why no cache root could be read: all are missing
  size_t cached() const { return repositories - missing.size(); }
  bool complete() const { return cached() > 0 && missing.empty(); }
  bool none() const { return cached() == 0; }
};

// A repository has a cache when a folder that the cache archive takes for
// it (sync/cache_folders.h) holds a non-empty regular repodata/repomd.xml,
// links not followed: a failed makecache can leave an empty folder behind.
[[nodiscard]] CacheAccount checkRepositoryCaches(const std::vector<std::string>& repoIds,
                                                 const std::vector<std::string>& cacheRoots = {
                                                     kDnfCacheDir, kDnf5CacheDir});

// The line that ends the cache commands: "Done! ..." when complete, else a
// warning naming the repositories without a cache (the first ten), or the
// error that no package will be made.
void printCacheAccount(const CacheAccount& account);

}  // namespace vlkr
