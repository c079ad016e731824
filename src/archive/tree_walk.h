// Depth-first walk of a tree that never follows symbolic links: each folder
// is listed (names in byte-wise order) before it is visited, then its
// entries are visited in that order, each by its own status. Everything
// below the root is reached relative to open folder descriptors, so the
// length of the whole path does not limit the walk, and a folder swapped for
// a link mid-walk is not entered. Each level holds one open folder and one
// stack frame, so the walk refuses anything more than kMaxTreeDepth levels
// below the root's parent: "refusing path deeper than 64 folders: <path>",
// as that item's error.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/source_file.h"
#include "common/error.h"

namespace vlkr {

struct WalkItem {
  std::string path;       // root joined with the names below it (for messages and entry names)
  const struct stat* st;  // own status; null when it could not be read
  Error err;              // that failure, or the failure to open or list the folder at path
  int dir;                // the open folder holding the item (AT_FDCWD for the root)
  std::string name;       // the item's name in dir (the root's path for the root)
  // Open folders from the root down to dir (for a folder: down to the folder
  // itself once it is open); empty for the root.
  const std::vector<int>* chain;
  const std::string* root;  // the walked root's path
};

// Called for every item. The first error a visit returns ends the walk and is its result.
using WalkVisit = std::function<Error(const WalkItem& item)>;

Error walkTree(const std::string& root, const WalkVisit& visit);
// The same walk of a folder already open as rootDir: it is not looked up
// again, so it is the folder that was opened (and perhaps locked) whatever
// has become of its name. root names it in the items.
Error walkOpenTree(int rootDir, const std::string& root, const WalkVisit& visit);

// Opens a visited non-folder item for reading, never through a link that
// leaves the tree: a link is followed, one component at a time from the open
// folders, only while every step stays inside the walked root (an absolute
// target must name a place below the root's real path). A link that leads
// elsewhere fails like a dangling one, "open <path>: symbolic link leads
// outside <root>", and so does one that leads more than kMaxTreeDepth folders
// down. Only a regular file is opened (see openSourceAt); a folder reached
// through a link is opened as one, and reading it then fails. Other failures
// are "open <path>: <system reason>".
Result<SourceFile> openItemForReading(const WalkItem& item);

}  // namespace vlkr
