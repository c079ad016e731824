#include "archive/tree_walk.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/paths.h"

namespace vlkr {

namespace {

Result<std::vector<std::string>> readDirNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    const int err = errno;
    return Error::fromErrno(err, "open", path);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err) return Error::fromErrno(err, "readdirent", path);
  std::sort(names.begin(), names.end());
  return names;
}

Error walk(const std::string& path, const struct stat& st, const WalkVisit& visit) {
  if (!S_ISDIR(st.st_mode)) return visit(path, &st, Error());
  // The listing comes first so that a folder that cannot be listed gets no entry.
  auto names = readDirNames(path);
  if (Error e = visit(path, &st, names.err)) return e;
  if (!names.ok()) return Error();
  for (const std::string& name : names.value) {
    const std::string child = joinPath(path, name);
    struct stat cst;
    if (::lstat(child.c_str(), &cst) != 0) {
      const int err = errno;
      if (Error e = visit(child, nullptr, Error::fromErrno(err, "lstat", child))) return e;
      continue;
    }
    if (Error e = walk(child, cst, visit)) return e;
  }
  return Error();
}

}  // namespace

Error walkTree(const std::string& root, const WalkVisit& visit) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    const int err = errno;
    return visit(root, nullptr, Error::fromErrno(err, "lstat", root));
  }
  return walk(root, st, visit);
}

}  // namespace vlkr
