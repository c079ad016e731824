/*
 * Puts a non-blocking exclusive flock on a descriptor of the folder itself and hands that
 * descriptor back in the result, so the lock lasts while the caller keeps it open.
 */
#include "common/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "common/files.h"

namespace vlkr {

Result<FolderLock> lockFolder(const std::string& path) {
  if (path.find('\0') != std::string::npos) return refuseNul("open", path);
  FolderLock lock;
  lock.dir.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock.dir.valid()) {
    // O_PATH needs no read permission on the folder, but flock does not work on such a descriptor,
    // so this path returns with held still false.
    lock.dir.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!lock.dir.valid()) lock.unopened = Error::fromErrno(errno, "open", path);
    return lock;
  }
  if (Error e = lockOpenFolder(lock.dir.get(), path)) return e;
  lock.held = true;
  return lock;
}

Error lockOpenFolder(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return Error::fromErrno(errno, "lock", path);
  }
  return Error();
}

bool isBusy(const Error& e) {
  return e.sysErrno() == EWOULDBLOCK;
}

}  // namespace vlkr
