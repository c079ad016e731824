#include "patch/confined_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/paths.h"

namespace vlkr::patch {

namespace {

// O_PATH: entering a folder needs search permission only, as a path lookup does.
constexpr int kEnterFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::string> splitParts(const std::string& rel) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    parts.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The error of a failed openat(): a symbolic link in the way is said plainly
// (the kernel reports it as ENOTDIR or ELOOP, which reads as something else).
Error openError(int err, int parent, const std::string& name, const std::string& fullPath) {
  struct stat st;
  if ((err == ENOTDIR || err == ELOOP) &&
      ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return Error::make("open " + fullPath + ": is a symbolic link, not followed");
  return Error::fromErrno(err, "open", fullPath);
}

}  // namespace

bool liesBelow(const std::string& dir, const std::string& path) {
  auto rel = relativePath(cleanPath(dir), path);
  if (!rel.ok()) return false;
  const std::string& r = rel.value;
  return r != "." && r != ".." && r.rfind("../", 0) != 0;
}

Result<ConfinedDir> ConfinedDir::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "open", path);
  ConfinedDir dir;
  dir.path_ = cleanPath(path);
  dir.fd_.reset(fd);
  return dir;
}

Result<std::string> ConfinedDir::below(const std::string& target) const {
  if (!liesBelow(path_, target)) return Error::make("path outside " + path_ + ": " + target);
  return relativePath(path_, target);
}

Result<FileDescriptor> ConfinedDir::enter(int parent, const std::string& parentPath,
                                          const std::string& name) const {
  const int fd = ::openat(parent, name.c_str(), kEnterFlags);
  if (fd < 0) return openError(errno, parent, name, joinPath(parentPath, name));
  return FileDescriptor(fd);
}

Error ConfinedDir::makeDirs(const std::string& folder, mode_t mode) const {
  auto rel = below(folder);
  if (!rel.ok()) return rel.err;
  FileDescriptor current;
  std::string currentPath = path_;
  for (const std::string& name : splitParts(rel.value)) {
    const int parent = current.get() >= 0 ? current.get() : fd_.get();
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

Result<FileDescriptor> ConfinedDir::openFile(const std::string& file, int flags,
                                             mode_t mode) const {
  auto rel = below(file);
  if (!rel.ok()) return rel.err;
  std::vector<std::string> parts = splitParts(rel.value);
  const std::string last = parts.back();
  parts.pop_back();
  FileDescriptor current;
  std::string currentPath = path_;
  for (const std::string& name : parts) {
    auto next = enter(current.get() >= 0 ? current.get() : fd_.get(), currentPath, name);
    if (!next.ok()) return next.err;
    current = std::move(next.value);
    currentPath = joinPath(currentPath, name);
  }
  const int parent = current.get() >= 0 ? current.get() : fd_.get();
  const int fd = ::openat(parent, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return openError(errno, parent, last, joinPath(currentPath, last));
  return FileDescriptor(fd);
}

}  // namespace vlkr::patch
