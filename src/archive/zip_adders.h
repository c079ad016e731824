// The two operations that fill an archive: a whole folder tree, or one file
// under a folder name. Both leave the writer usable after a failure: the
// entries written so far stay and the archive can still be finished.
#pragma once

#include <fcntl.h>

#include <string>

#include "archive/tree_stamp.h"
#include "archive/zip_writer.h"
#include "common/error.h"

namespace vlkr {

// Adds dirPath and everything below it (depth first, byte-wise order, links
// not walked into), naming entries by their path relative to basePath. A link
// is archived with its target's content only when the target lies inside
// dirPath; one leading anywhere else fails as a dangling link does. Stops at
// the first failure.
// Only regular files are read: a FIFO, socket or device fails the walk as a
// dangling link does, and so does a file that changes while it is read or
// anything more than kMaxTreeDepth levels below basePath (see tree_walk.h).
Error addDirToZip(ZipWriter& zw, const std::string& dirPath, const std::string& basePath);
// The same for the folder open as dir, which dirPath only names: the walk
// starts from that descriptor and never looks the path up. With stamp, every
// item walked goes into it before it is packed (see tree_stamp.h).
Error addOpenDirToZip(ZipWriter& zw, int dir, const std::string& dirPath,
                      const std::string& basePath, TreeStamp* stamp = nullptr);

// Adds filePath (taken from the folder open as base) as the entry dir + "/" +
// its base name (the base name alone when dir is empty). No folder entry is
// written for dir. A link at filePath is refused, not followed; so is
// anything but a regular file (a folder fails at the read), and a file that
// changes while it is read fails.
Error addFileToZip(ZipWriter& zw, const std::string& filePath, const std::string& dir,
                   int base = AT_FDCWD);

}  // namespace vlkr
