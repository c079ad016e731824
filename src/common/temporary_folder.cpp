/*
 * Builds a folder under a temporary name and moves it into place with a single rename. create()
 * makes and registers it, the caller fills it through fd(), and replace() gives it the final name.
 * A non-empty name_ means that something under the temporary name is still owned, and discard(),
 * which the destructor and move assignment also run, removes just that. The registration holds
 * only the number of parent_, so parent_ must stay open for as long as the registration lasts.
 */
#include "common/temporary_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/atomic_file.h"
#include "common/dir_stream.h"
#include "common/files.h"
#include "common/paths.h"

namespace vlkr {

namespace {

// glibc 2.28 (RHEL 8) has renameat2 only as a system call.
int renameFolder(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

Error refuseNonFolder(int dir, const std::string& name, const std::string& shown) {
  struct stat st;
  // The link itself is examined, so a link to a folder is refused as well. RENAME_EXCHANGE would
  // swap an entry of any type, hence this check before it.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Error::fromErrno(errno, "lstat", shown);
  if (!S_ISDIR(st.st_mode))
    return Error::make("refusing to replace " + showPath(shown) + ": not a folder");
  return {};
}

}  // namespace

TemporaryFolder::~TemporaryFolder() {
  discard();
}

TemporaryFolder::TemporaryFolder(TemporaryFolder&& other) noexcept {
  *this = std::move(other);
}

TemporaryFolder& TemporaryFolder::operator=(TemporaryFolder&& other) noexcept {
  if (this == &other) return *this;
  // Comes first, while parent_, name_ and registration_ still describe the folder this object
  // held.
  discard();
  dir_ = std::move(other.dir_);
  parent_ = std::move(other.parent_);
  shownParent_ = std::move(other.shownParent_);
  name_ = std::move(other.name_);
  path_ = std::move(other.path_);
  registration_ = std::move(other.registration_);
  // A moved-from string may keep its text, and other's destructor would then remove the folder
  // that now belongs here.
  other.name_.clear();
  return *this;
}

Result<TemporaryFolder> TemporaryFolder::create(int parent, const std::string& shownParent) {
  TemporaryFolder f;
  // The registry keeps the descriptor's number. If it were the caller's and got closed and reused,
  // a signal would remove the name in some other folder.
  f.parent_.reset(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
  if (!f.parent_.valid()) return Error::fromErrno(errno, "open", shownParent);
  f.shownParent_ = shownParent;
  parent = f.parent_.get();
  for (int i = 0; i < kMaxFreshNameTries; ++i) {
    const std::string name = std::string(kTemporaryPrefix) + randomSuffix();
    const std::string path = joinPath(shownParent, name);
    // Registered first, as a temporary file is: a signal in between finds nothing.
    TemporaryRegistration registration(parent, name, TemporaryRegistration::Kind::Tree);
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
      // Saved before reset(), which may change errno.
      const int err = errno;
      registration.reset();
      if (err == EEXIST) continue;
      return Error::fromErrno(err, "mkdir", path);
    }
    // Set only once mkdirat has succeeded: from here on, an early return lets the destructor of f
    // remove the folder, and before that there is nothing of ours to remove.
    f.name_ = name;
    f.path_ = path;
    f.registration_ = std::move(registration);
    // The handler may have walked the table before the folder existed, so it is given up here.
    if (temporaryRegistryClosed()) return Error::fromErrno(EINTR, "mkdir", path);
    f.dir_.reset(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!f.dir_.valid()) return Error::fromErrno(errno, "open", path);
    return f;
  }
  return Error::fromErrno(EEXIST, "mkdir", joinPath(shownParent, kTemporaryPrefix));
}

Error TemporaryFolder::replace(const std::string& name) {
  if (name_.empty()) return Error::make("rename " + path_ + ": already replaced or discarded");
  const std::string shown = joinPath(shownParent_, name);
  if (name.find('\0') != std::string::npos) return refuseNul("rename", shown);
  // A mode that lets dnf and other users read, as any folder it replaces.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // Done before the rename, so the final name never shows a folder with mode 0700. A umask of 027
  // gives 0750.
  if (::fchmod(dir_.get(), 0755 & ~mask) != 0) return Error::fromErrno(errno, "chmod", path_);
  // Tried first for the case that the name is free. Only EEXIST leads on to the exchange; after
  // any other error the folder keeps its temporary name until discard().
  if (renameFolder(parent_.get(), name_.c_str(), parent_.get(), name.c_str(), RENAME_NOREPLACE) ==
      0) {
    name_.clear();
    registration_.reset();
    return {};
  }
  if (errno != EEXIST) return Error::fromErrno(errno, "rename", shown);
  if (Error e = refuseNonFolder(parent_.get(), name, shown)) return e;
  // The exchange is atomic, so the final name leads to the earlier folder or the new one at every
  // moment. A failed removal afterwards is not reported, since the new folder is already in place.
  if (renameFolder(parent_.get(), name_.c_str(), parent_.get(), name.c_str(), RENAME_EXCHANGE) != 0)
    return Error::fromErrno(errno, "rename", shown);
  // The earlier folder now has the temporary name (still registered, so a
  // signal right now removes it too).
  (void)removeTreeAt(parent_.get(), name_, path_, kMaxTemporaryTreeDepth);
  name_.clear();
  registration_.reset();
  return {};
}

void TemporaryFolder::discard() {
  dir_.reset();
  if (!name_.empty()) (void)removeTreeAt(parent_.get(), name_, path_, kMaxTemporaryTreeDepth);
  name_.clear();
  // Unregistered only after the removal, so a signal in the middle of it still finds the folder.
  registration_.reset();
}

// Takes the same steps as replace() but removes nothing: both outcomes return success, and an
// earlier folder is left in from for the caller to deal with.
Error swapFolderInto(int from, int to, const std::string& name, const std::string& shownTo) {
  const std::string shown = joinPath(shownTo, name);
  if (name.find('\0') != std::string::npos) return refuseNul("rename", shown);
  if (renameFolder(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EEXIST) return Error::fromErrno(errno, "rename", shown);
  if (Error e = refuseNonFolder(to, name, shown)) return e;
  if (renameFolder(from, name.c_str(), to, name.c_str(), RENAME_EXCHANGE) != 0)
    return Error::fromErrno(errno, "rename", shown);
  return {};
}

void removeStaleTemporaryFolders(int dir) {
  auto names = listDirAt(dir, ".");
  // A folder that cannot be listed is passed over without a message.
  if (!names.ok()) return;
  for (const DirEntry& e : names.value) {
    // Links and files with the prefix are left alone.
    if (e.type == EntryType::Dir && std::string_view(e.name).starts_with(kTemporaryPrefix))
      (void)removeTreeAt(dir, e.name, e.name, kMaxTemporaryTreeDepth);
  }
}

}  // namespace vlkr
