/*
 * Reads, writes, lists and removes files and folders through system calls, turning failures into
 * Errors that name the path. Several functions taking a path hand over to a variant that works
 * from an open folder, with AT_FDCWD standing for the working directory. Removal is a recursion
 * between removeAt and emptyFolder, which carries the depth along and goes on after a failure,
 * reporting the first one.
 */
#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

#include "common/dir_stream.h"
#include "common/fd.h"
#include "common/paths.h"

namespace vlkr {

void adviseHugePages(const void* data, size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr size_t kMinSize = size_t{4} << 20;
  if (size < kMinSize) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise wants a page-aligned start, and the advice must not spill onto neighbouring memory, so
  // the start is rounded up and the end down: with 4096-byte pages, data at 0x1010 gives a start
  // of 0x2000. The masks rely on the page size being a power of two.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the bounds are rounded to pages as integers
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data, (void)size;
#endif
}

std::string showPath(std::string_view path) {
  std::string shown;
  for (char c : path) {
    if (c == '\0')
      shown += "\\x00";
    else
      shown += c;
  }
  return shown;
}

Error refuseNul(const std::string& op, std::string_view path) {
  return Error::make(op + " " + showPath(path) + ": name contains a NUL byte");
}

namespace {
// The system reads a path only up to its first NUL, so "a\0b" would silently act on "a".
bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}
}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  return readWholeFileAt(AT_FDCWD, path);
}

Result<std::string> readWholeFileAt(int dir, const std::string& path) {
  if (hasNul(path)) return refuseNul("open", path);
  const FileDescriptor file(::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Error::fromErrno(errno, "open", path);
  const int fd = file.get();
  std::string data;
  // One allocation of the final size: large inputs (catalogues) would
  // otherwise pass through several copies and twice their size in memory.
  struct stat st;
  // The size is only a hint: the loop below reads to the end of the file, so one that has grown,
  // or that reports size 0 as many in /proc do, is still read whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
    adviseHugePages(data.data(), data.capacity());
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "read", path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Error writeAllTo(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Truncates the file in place, so a failure midway leaves it cut short; mode counts only when the
// file is created. The final close is checked because some file systems report a failed write only
// there.
Error writeWholeFile(const std::string& path, std::string_view data, mode_t mode) {
  if (hasNul(path)) return refuseNul("open", path);
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return Error::fromErrno(errno, "open", path);
  if (Error e = writeAllTo(fd.get(), data, path)) return e;
  return fd.close(path);
}

// dir must be a real descriptor open for reading, not AT_FDCWD, which cannot be duplicated. The
// duplicate shares its read position with dir, hence the rewind: without it a second listing of
// the same folder would start where the first one stopped.
Result<std::vector<std::string>> listNamesAt(int dir, const std::string& path) {
  // The stream reads a duplicate, so that closing it leaves dir open.
  FileDescriptor dup(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!dup.valid()) return Error::fromErrno(errno, "open", path);
  const DirStream d = openDirStream(std::move(dup));
  if (!d) return Error::fromErrno(errno, "open", path);
  ::rewinddir(d.get());
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    // readdir reports a failure only through errno, so it must be clear before every call.
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) {
      err = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (err) return Error::fromErrno(err, "readdirent", path);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  if (hasNul(path)) return refuseNul("open", path);
  FileDescriptor dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Error::fromErrno(errno, "open", path);
  return listDirAt(dir.get(), path);
}

Result<std::vector<DirEntry>> listDirAt(int dir, const std::string& path) {
  auto names = listNamesAt(dir, path);
  if (!names.ok()) return names.err;
  std::vector<DirEntry> out;
  for (const std::string& name : names.value) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // vanished between the listing and lstat
      return Error::fromErrno(errno, "lstat", joinPath(path, name));
    }
    // The status is that of the entry itself, so a link to a folder counts as Symlink, not Dir;
    // sockets, pipes and devices stay Other.
    EntryType t = EntryType::Other;
    if (S_ISREG(st.st_mode))
      t = EntryType::File;
    else if (S_ISDIR(st.st_mode))
      t = EntryType::Dir;
    else if (S_ISLNK(st.st_mode))
      t = EntryType::Symlink;
    out.push_back({name, t});
  }
  return out;
}

Error statPath(const std::string& path) {
  return statAt(AT_FDCWD, path);
}

// Flags of 0 follow links, so a link whose target is gone fails with ENOENT, which isNotFound()
// sees.
Error statAt(int dir, const std::string& path) {
  if (hasNul(path)) return refuseNul("stat", path);
  struct stat st;
  if (::fstatat(dir, path.c_str(), &st, 0) != 0) return Error::fromErrno(errno, "stat", path);
  return {};
}

Result<std::string> workingDir() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    // ERANGE means the buffer is too small: a working directory's path may be longer than
    // PATH_MAX.
    if (errno != ERANGE) return Error::fromErrno(errno, "getwd");
    buf.resize(buf.size() * 2);
  }
}

// Creates missing parents first by calling itself: for "a/b/c" with nothing there, a is made, then
// a/b, then a/b/c. stat follows links, so a link to a folder is accepted as one. A failing stat is
// not reported itself; the mkdir calls that follow give the reason.
Error makeDirs(const std::string& path, mode_t mode) {
  if (hasNul(path)) return refuseNul("mkdir", path);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::fromErrno(ENOTDIR, "mkdir", path);
  }
  const std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = makeDirs(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Another process may have made the folder since the stat above; that counts as success.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::fromErrno(err, "mkdir", path);
  }
  return {};
}

namespace {

// Declared ahead because emptyFolder and removeAt call each other. level is the depth of name, 1
// for the top of the tree. With maxDepth 3, entries at level 3 are still removed, but whatever
// lies inside a folder at level 3 is refused, file or folder, and so that folder and those above
// it stay.
Error removeAt(int parent, const char* name, const std::string& path, size_t level,
               size_t maxDepth);

// Empties the folder open as dir: removes all it can, returns the first failure.
Error emptyFolder(int dir, const std::string& path, size_t level, size_t maxDepth) {
  // Names first, removal after: removing while reading may skip entries.
  auto names = listNamesAt(dir, path);
  if (!names.ok()) return names.err;
  Error first;
  for (const std::string& name : names.value) {
    const std::string sub = joinPath(path, name);
    Error e = level < maxDepth ? removeAt(dir, name.c_str(), sub, level + 1, maxDepth)
                               : refuseTooDeep(sub);
    if (e && !first) first = e;
  }
  return first;
}

// Removes the folder name in parent once emptied; first is the emptying's failure.
Error removeEmptied(int parent, const char* name, const std::string& path, Error first) {
  // Tried even after a failed emptying. The folder is then usually not empty, and the earlier
  // failure says more than the resulting ENOTEMPTY, so it is the one kept.
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !first)
    first = Error::fromErrno(errno, "unlinkat", path);
  return first;
}

// Removes name in the folder open as parent (path names it in messages).
// Every step goes through the open folder, so the length of the whole path
// does not matter, and a link is removed itself, never followed.
Error removeAt(int parent, const char* name, const std::string& path, size_t level,
               size_t maxDepth) {
  struct stat st;
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Error::fromErrno(errno, "lstat", path);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT)
      return Error::fromErrno(errno, "unlink", path);
    return {};
  }
  Error first;
  {
    // O_NOFOLLOW: a folder swapped for a link since its status was read is not entered.
    FileDescriptor dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.valid())
      first = emptyFolder(dir.get(), path, level, maxDepth);
    else if (errno != ENOENT)
      first = Error::fromErrno(errno, "open", path);
  }
  return removeEmptied(parent, name, path, std::move(first));
}

}  // namespace

Error refuseTooDeep(std::string_view path) {
  return Error::make("refusing path deeper than " + std::to_string(kMaxTreeDepth) +
                     " folders: " + showPath(path));
}

Error removeTree(const std::string& path) {
  return removeTreeAt(AT_FDCWD, path, path);
}

Error removeTreeAt(int parent, const std::string& name, const std::string& shown, size_t maxDepth) {
  if (hasNul(name)) return refuseNul("remove", shown);
  return removeAt(parent, name.c_str(), shown, 1, maxDepth);
}

// Empties through the caller's descriptor, which stays open; only the last step goes by name.
// AT_REMOVEDIR takes only an empty folder, so should name now stand for another folder with
// content, that content is left alone.
Error removeOpenTreeAt(int parent, const std::string& name, int dir, const std::string& shown) {
  if (hasNul(name)) return refuseNul("remove", shown);
  return removeEmptied(parent, name.c_str(), shown, emptyFolder(dir, shown, 1, kMaxTreeDepth));
}

}  // namespace vlkr
