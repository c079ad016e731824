// Depth-first walk of a tree that never follows symbolic links: each folder
// is listed (names in byte-wise order) before it is visited, then its
// entries are visited in that order, each by its own lstat status.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "common/error.h"

namespace vlkr {

// Called for every path: st is null when reading its status failed; err holds
// that failure, or the failure to list the folder at path. The first error a
// visit returns ends the walk and is its result.
using WalkVisit =
    std::function<Error(const std::string& path, const struct stat* st, const Error& err)>;

Error walkTree(const std::string& root, const WalkVisit& visit);

}  // namespace vlkr
