// Which dnf cache folders belong to the run: the folders (not links, by
// their own type) directly under each cache root whose names begin with one
// of the repo ids. The cache archive packs them and the cache check looks
// into them, so that what is reported is what is packed.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace vlkr {

// dnf 4 (RHEL 8, 9 and 10) keeps its metadata cache in the first, dnf5
// (Fedora 41 and later) in the second; both name a repository's folder
// "<repo id>-<16 hex digits>".
inline constexpr const char* kDnfCacheDir = "/var/cache/dnf";
inline constexpr const char* kDnf5CacheDir = "/var/cache/libdnf5";

struct CacheFolder {
  std::string name;
  std::string path;    // root joined with name
  std::string repoId;  // the longest repo id the name begins with
  // False when a folder of that name was already taken under an earlier
  // root: both roots unpack into one folder on the offline host.
  bool taken = true;
};

struct ScannedRoot {
  std::string root;
  std::vector<CacheFolder> folders;  // in the listing's byte-wise order
};

// Every root that exists, in the given order. A listing failure other than
// "no such file" ends the scan; so does finding no root at all (the first
// root's error). failedRoot names the root of err. repoIds are best given
// sorted (the sync gathers them so); others are sorted in a copy.
struct CacheScan {
  std::vector<ScannedRoot> roots;
  Error err;
  std::string failedRoot;
};

[[nodiscard]] CacheScan scanCacheRoots(const std::vector<std::string>& roots,
                                       const std::vector<std::string>& repoIds);

}  // namespace vlkr
