// Step one of an import: a package found, its sidecar compared with its
// digest, every entry read and checked, and the package unpacked into a
// folder of the caller's (a TemporaryFolder that takes the place later).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "delivery/entry_rules.h"

namespace vlkr::delivery {

inline constexpr const char* kMetadataPackage = "vlkr-rhel-metadata.zip";
inline constexpr const char* kPatchPackage = "vlkr-patches.zip";

// A package in the delivery folder: open, with its digest.
struct FoundPackage {
  std::string name;
  FileDescriptor file;  // read only, opened without following a link
  std::string sha256;   // "" when it could not be read
  Error unread;         // why it could not be opened or read
};

// The package name in the folder open as dir; false when there is none.
[[nodiscard]] bool findPackage(int dir, const std::string& shownDir, const std::string& name,
                               FoundPackage* found);

// The sidecar against the digest: the error says what is wrong.
[[nodiscard]] Error checkSidecar(int dir, const std::string& shownDir, const FoundPackage& p);

// The air-gap package's content: its repo file and the repo ids it names,
// the cache folders unpacked below the folder given to unpackMetadata.
struct Metadata {
  std::string repoFile;
  std::vector<std::string> ids;
  std::vector<std::string> cacheFolders;  // top folders of the cache archive, sorted
};

// Reads the air-gap package, writes its cache archive into scratch (open as
// scratchFd) under a temporary name, unpacks the cache folders into
// cacheDest and removes the cache archive again.
[[nodiscard]] Result<Metadata> unpackMetadata(const FoundPackage& p, int scratchFd,
                                              const std::string& shownScratch, int cacheDest,
                                              const std::string& shownCacheDest);

// Unpacks the patch archive into dest; its top folders, sorted.
[[nodiscard]] Result<std::vector<std::string>> unpackPatches(const FoundPackage& p, int dest,
                                                             const std::string& shownDest);

}  // namespace vlkr::delivery
