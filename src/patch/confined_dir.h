// A folder that downloads may not leave. It is opened once; every folder and
// file below it is then reached one component at a time from that folder's
// descriptor and never through a symbolic link, so a link planted anywhere
// below it (a patch folder, a language folder, a file) cannot redirect a
// write to somewhere else, even when the job runs as root. Places below it
// come only from resolve(), which judges the names once (see BelowPath);
// error texts name full paths.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/fd.h"
#include "common/work_folder.h"
#include "patch/below_path.h"

namespace vlkr::patch {

// A file being written whole or not at all below a ConfinedDir: the
// temporary lies in the ConfinedDir itself, the final name in folder. The
// ConfinedDir must outlive it.
struct ConfinedFile {
  FileDescriptor folder;  // declared first: file refers to it until it is gone
  AtomicFile file;
};

class ConfinedDir {
 public:
  ConfinedDir() = default;
  // The job's folder (its descriptor is duplicated, not reopened by name).
  static Result<ConfinedDir> open(const WorkFolder& folder);

  const std::string& path() const { return path_; }

  // texts joined below this folder (see BelowPath::resolve).
  Result<BelowPath> resolve(std::initializer_list<std::string_view> texts) const;

  // Creates folder and its missing parents with mode (less the umask). An
  // existing folder is fine; a link or a non-folder on the way fails, and
  // nothing is created through it.
  Error makeDirs(const BelowPath& folder, mode_t mode) const;

  // Starts the file at file (see AtomicFile; mode less the umask for a new
  // one), every folder on the way entered without following links and none
  // created. Whatever has that name now must be missing or an ordinary file:
  // a link or a folder fails here and stays as it is.
  Result<ConfinedFile> createFile(const BelowPath& file, mode_t mode) const;

 private:
  // The descriptor of folder, entered component by component.
  Result<FileDescriptor> openFolder(const BelowPath& folder) const;
  // Enters the folder name inside parent (whose full path is parentPath).
  Result<FileDescriptor> enter(int parent, const std::string& parentPath,
                               const std::string& name) const;

  std::string path_;
  FileDescriptor fd_;
};

}  // namespace vlkr::patch
