// A folder that downloads may not leave. It is opened once; every folder and
// file below it is then reached one component at a time from that folder's
// descriptor and never through a symbolic link, so a link planted anywhere
// below it (a patch folder, a language folder, a file) cannot redirect a
// write to somewhere else, even when the job runs as root. Paths handed in
// are full paths that must lie strictly below the folder (lexically); error
// texts name those full paths.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"
#include "common/fd.h"

namespace vlkr::patch {

// True when path lies strictly below dir, compared lexically: path taken
// relative to the cleaned dir is neither "." nor ".." and does not begin
// with "../".
bool liesBelow(const std::string& dir, const std::string& path);

class ConfinedDir {
 public:
  ConfinedDir() = default;
  // Opens path itself (links in path are followed: it is the caller's own folder).
  static Result<ConfinedDir> open(const std::string& path);

  const std::string& path() const { return path_; }

  // Creates folder and its missing parents below this folder with mode (less
  // the umask). An existing folder is fine; a link or a non-folder on the way
  // fails, and nothing is created through it.
  Error makeDirs(const std::string& folder, mode_t mode) const;

  // openat() of file with flags (O_NOFOLLOW is always added) and mode, every
  // folder on the way entered without following links. Nothing is created
  // on the way; a missing folder fails with ENOENT.
  Result<FileDescriptor> openFile(const std::string& file, int flags, mode_t mode = 0) const;

 private:
  // target relative to path_, or an error when it is not strictly below.
  Result<std::string> below(const std::string& target) const;
  // Enters the folder name inside parent (whose full path is parentPath).
  Result<FileDescriptor> enter(int parent, const std::string& parentPath,
                               const std::string& name) const;

  std::string path_;
  FileDescriptor fd_;
};

}  // namespace vlkr::patch
