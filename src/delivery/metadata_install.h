// Step two: the air-gap package's metadata where the host's dnf reads it,
// then dnf asked about each repository; or, with --check, what can be said
// without installing.
#pragma once

#include <string>

#include "delivery/account.h"
#include "delivery/dnf_host.h"
#include "delivery/package_check.h"

namespace vlkr::delivery {

// The cache folders are in staged (open as stagedFd, a folder in the cache
// root); each trades places with its earlier self, then the repo file goes
// into /etc/yum.repos.d, then the earlier "*-vlkr-cache-*" folders go.
// cacheRootFd is the cache root, open.
void installMetadata(const Metadata& m, const DnfHost& dnf, int cacheRootFd, int stagedFd,
                     Account* account);

// --check: the ids and which of them have a cache folder with metadata
// (the folders unpacked in the folder open as stagedFd).
void reviewMetadata(const Metadata& m, int stagedFd, Account* account);

}  // namespace vlkr::delivery
