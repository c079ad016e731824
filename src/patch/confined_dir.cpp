#include "patch/confined_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"
#include "common/paths.h"

namespace vlkr::patch {

namespace {

// O_PATH: entering a folder needs search permission only, as a path lookup does.
constexpr int kEnterFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool isLink(int parent, const std::string& name) {
  struct stat st;
  return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Error linkRefused(const std::string& fullPath) {
  return Error::make("open " + fullPath + ": is a symbolic link, not followed");
}

// The error of a failed openat(): a symbolic link in the way is said plainly
// (the kernel reports it as ENOTDIR or ELOOP, which reads as something else).
Error openError(int err, int parent, const std::string& name, const std::string& fullPath) {
  if ((err == ENOTDIR || err == ELOOP) && isLink(parent, name)) return linkRefused(fullPath);
  return Error::fromErrno(err, "open", fullPath);
}

// Only a missing name or an ordinary file may be replaced by a download.
Error checkReplaceable(int folder, const std::string& name, const std::string& fullPath) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Error::fromErrno(errno, "open", fullPath);
  }
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) return linkRefused(fullPath);
  if (S_ISDIR(st.st_mode)) return Error::fromErrno(EISDIR, "open", fullPath);
  return Error::make("open " + fullPath + ": not an ordinary file");
}

}  // namespace

Result<ConfinedDir> ConfinedDir::open(const WorkFolder& folder) {
  const int fd = ::openat(folder.fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "open", folder.shown);
  ConfinedDir dir;
  dir.path_ = cleanPath(folder.shown);
  dir.fd_.reset(fd);
  return dir;
}

Result<BelowPath> ConfinedDir::resolve(std::initializer_list<std::string_view> texts) const {
  return BelowPath::resolve(path_, texts);
}

Result<FileDescriptor> ConfinedDir::enter(int parent, const std::string& parentPath,
                                          const std::string& name) const {
  const int fd = ::openat(parent, name.c_str(), kEnterFlags);
  if (fd < 0) return openError(errno, parent, name, joinPath(parentPath, name));
  return FileDescriptor(fd);
}

Error ConfinedDir::makeDirs(const BelowPath& folder, mode_t mode) const {
  FileDescriptor current;
  std::string currentPath = path_;
  for (const std::string& name : folder.parts()) {
    const int parent = current.valid() ? current.get() : fd_.get();
    // mkdirat() never follows a link in the last place: a link there is EEXIST.
    if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST)
      return Error::fromErrno(errno, "mkdir", joinPath(currentPath, name));
    auto next = enter(parent, currentPath, name);
    if (!next.ok()) return next.err;
    current = std::move(next.value);
    currentPath = joinPath(currentPath, name);
  }
  return {};
}

Result<FileDescriptor> ConfinedDir::openFolder(const BelowPath& folder) const {
  FileDescriptor current(::openat(fd_.get(), ".", kEnterFlags));
  if (!current.valid()) return Error::fromErrno(errno, "open", path_);
  std::string currentPath = path_;
  for (const std::string& name : folder.parts()) {
    auto next = enter(current.get(), currentPath, name);
    if (!next.ok()) return next.err;
    current = std::move(next.value);
    currentPath = joinPath(currentPath, name);
  }
  return current;
}

Result<ConfinedFile> ConfinedDir::createFile(const BelowPath& file, mode_t mode) const {
  if (file.parts().empty()) return Error::fromErrno(EISDIR, "open", path_);
  const BelowPath folderPlace = file.parent();
  auto folder = openFolder(folderPlace);
  if (!folder.ok()) return folder.err;
  if (Error e = checkReplaceable(folder.value.get(), file.name(), file.shown())) return e;
  // The temporary lies here, never in the file's own folder: the patch
  // folders are packed as they are, and a half-written file must not be.
  auto started =
      AtomicFile::createAt(fd_.get(), folder.value.get(), folderPlace.shown(), file.name(), mode);
  if (!started.ok()) return started.err;
  ConfinedFile f;
  f.folder = std::move(folder.value);
  f.file = std::move(started.value);
  return f;
}

}  // namespace vlkr::patch
