#include "archive/tree_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

#include "common/files.h"
#include "common/paths.h"

namespace vlkr {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup

// path is `level` components below the root's parent (the root is level 1).
Error walkDir(const std::string& root, const std::string& path, const struct stat& st, int parent,
              const std::string& name, std::vector<int>& chain, Error openErr, size_t level,
              const WalkVisit& visit) {
  // The listing comes first so that a folder that cannot be listed gets no entry.
  Result<std::vector<std::string>> names = std::move(openErr);
  if (names.ok()) names = listNamesAt(chain.back(), path);
  if (Error e = visit({path, &st, names.err, parent, name, &chain, &root})) return e;
  if (!names.ok()) return Error();
  const int dir = chain.back();
  for (const std::string& child : names.value) {
    const std::string childPath = joinPath(path, child);
    if (level >= kMaxTreeDepth) {
      return visit({childPath, nullptr, refuseTooDeep(childPath), dir, child, &chain, &root});
    }
    struct stat cst;
    if (::fstatat(dir, child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
      const Error err = Error::fromErrno(errno, "lstat", childPath);
      if (Error e = visit({childPath, nullptr, err, dir, child, &chain, &root})) return e;
      continue;
    }
    if (!S_ISDIR(cst.st_mode)) {
      if (Error e = visit({childPath, &cst, Error(), dir, child, &chain, &root})) return e;
      continue;
    }
    // O_NOFOLLOW: a folder replaced by a link since its status was read is not entered.
    FileDescriptor sub(
        ::openat(dir, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Error subErr;
    if (!sub.valid())
      subErr = Error::fromErrno(errno, "open", childPath);
    else if (::fstat(sub.get(), &cst) != 0)
      subErr = Error::fromErrno(errno, "lstat", childPath);
    if (subErr) {
      if (Error e = walkDir(root, childPath, cst, dir, child, chain, subErr, level + 1, visit))
        return e;
      continue;
    }
    chain.push_back(sub.get());
    Error e = walkDir(root, childPath, cst, dir, child, chain, Error(), level + 1, visit);
    chain.pop_back();
    if (e) return e;
  }
  return Error();
}

// ---- following a link inside the tree --------------------------------------

// Where a lookup stands: the open folders from the root down to the current
// one. ".." steps back along this chain, never through the file system, so
// it cannot climb above the root however the folders were moved. The folders
// the lookup opened itself are the chain's tail and are closed as soon as it
// steps back out of them: however a target winds, it holds no more open
// folders than the depth it reaches.
class Position {
 public:
  explicit Position(const std::vector<int>& walked) : chain_(walked) {}
  const std::vector<int>& chain() const { return chain_; }
  int current() const { return chain_.back(); }
  void down(FileDescriptor sub) {
    chain_.push_back(sub.get());
    owned_.push_back(std::move(sub));
  }
  void up() {
    if (!owned_.empty() && owned_.back().get() == chain_.back()) owned_.pop_back();
    chain_.pop_back();
  }
  void toRoot() {
    chain_.resize(1);
    owned_.clear();  // the root is the walk's own; everything below it goes
  }

 private:
  std::vector<int> chain_;
  std::vector<FileDescriptor> owned_;
};

// What a lookup ended on: the folder on top of the chain, or a non-folder
// named `name` in that folder, with its own status.
struct Terminal {
  bool isDir = true;
  std::string name;
  struct stat st {};
};

enum : int { kOutside = -1, kTooDeep = -2 };

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

// The root's real path, as the kernel knows the open folder.
bool realPathOf(int fd, std::string& out) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf) || buf[0] != '/') return false;
  out.assign(buf, static_cast<size_t>(n));
  return true;
}

// Returns 0, an errno value, or kOutside.
int lookup(Position& pos, std::string_view target, int& links, Terminal& out) {
  std::vector<std::string_view> parts = components(target);
  if (target.empty()) return ENOENT;
  if (target.front() == '/') {
    // Only a target spelled below the root's real path can stay inside.
    std::string rootReal;
    if (!realPathOf(pos.chain().front(), rootReal)) return kOutside;
    const std::vector<std::string_view> rootParts = components(rootReal);
    if (parts.size() < rootParts.size() ||
        !std::equal(rootParts.begin(), rootParts.end(), parts.begin()))
      return kOutside;
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(rootParts.size()));
    pos.toRoot();
  }
  out = Terminal{};
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const std::string name(parts[i]);
    if (name == "..") {
      if (pos.chain().size() == 1) return kOutside;
      pos.up();
      continue;
    }
    const int dir = pos.current();
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return ELOOP;
      std::string text(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(dir, name.c_str(), text.data(), text.size());
      if (n < 0) return errno;
      text.resize(static_cast<size_t>(n));
      Terminal sub;
      if (const int rc = lookup(pos, text, links, sub)) return rc;
      if (sub.isDir) continue;
      if (!last) return ENOTDIR;
      out = sub;
      return 0;
    }
    if (S_ISDIR(st.st_mode)) {
      if (pos.chain().size() >= kMaxTreeDepth) return kTooDeep;
      FileDescriptor sub(
          ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) return errno;
      pos.down(std::move(sub));
      continue;
    }
    if (!last) return ENOTDIR;
    out.isDir = false;
    out.name = name;
    out.st = st;
  }
  return 0;
}

}  // namespace

Error walkTree(const std::string& root, const WalkVisit& visit) {
  if (root.find('\0') != std::string::npos) return refuseNul("lstat", root);
  static const std::vector<int> kNoChain;
  struct stat st;
  if (::fstatat(AT_FDCWD, root.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const Error err = Error::fromErrno(errno, "lstat", root);
    return visit({root, nullptr, err, AT_FDCWD, root, &kNoChain, &root});
  }
  if (!S_ISDIR(st.st_mode)) return visit({root, &st, Error(), AT_FDCWD, root, &kNoChain, &root});
  FileDescriptor dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    std::vector<int> noChain;
    return walkDir(root, root, st, AT_FDCWD, root, noChain, Error::fromErrno(errno, "open", root),
                   1, visit);
  }
  return walkOpenTree(dir.get(), root, visit);
}

Error walkOpenTree(int rootDir, const std::string& root, const WalkVisit& visit) {
  struct stat st;
  Error statErr;
  if (::fstat(rootDir, &st) != 0) statErr = Error::fromErrno(errno, "lstat", root);
  std::vector<int> chain;
  if (!statErr) chain.push_back(rootDir);
  return walkDir(root, root, st, AT_FDCWD, root, chain, statErr, 1, visit);
}

Result<SourceFile> openItemForReading(const WalkItem& item) {
  if (!S_ISLNK(item.st->st_mode))
    return openSourceAt(item.dir, item.name, *item.st, item.path, false);
  const Error outside =
      Error::make("open " + item.path + ": symbolic link leads outside " + *item.root);
  if (item.chain->empty()) return outside;
  Position pos(*item.chain);
  int links = 0;
  Terminal end;
  // The link itself counts as the first step, as in the kernel's lookup.
  const int rc = lookup(pos, item.name, links, end);
  if (rc == kOutside) return outside;
  if (rc == kTooDeep) {
    return Error::make("open " + item.path + ": symbolic link leads deeper than " +
                       std::to_string(kMaxTreeDepth) + " folders");
  }
  if (rc != 0) return Error::fromErrno(rc, "open", item.path);
  if (!end.isDir) return openSourceAt(pos.current(), end.name, end.st, item.path, true);
  // A folder is opened as one (reading it then fails as reading a folder does).
  SourceFile f;
  f.fd.reset(::openat(pos.current(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!f.fd.valid()) return Error::fromErrno(errno, "open", item.path);
  if (::fstat(f.fd.get(), &f.st) != 0) return Error::fromErrno(errno, "fstat", item.path);
  return f;
}

}  // namespace vlkr
