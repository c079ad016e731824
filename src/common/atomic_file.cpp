#include "common/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/dir_stream.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"

namespace vlkr {

std::string randomSuffix() {
  unsigned char bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Names need only be fresh, not secret: the exclusive create catches a clash.
      const auto t =
          static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
      for (size_t i = got; i < sizeof bytes; ++i)
        bytes[i] = static_cast<unsigned char>(t >> (i % 8 * 8));
      break;
    }
    got += static_cast<size_t>(n);
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

AtomicFile::~AtomicFile() {
  discard();
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept {
  *this = std::move(other);
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this == &other) return *this;
  discard();
  file_ = std::move(other.file_);
  ownedDir_ = std::move(other.ownedDir_);
  tempDir_ = other.tempDir_;
  finalDir_ = other.finalDir_;
  tempName_ = std::move(other.tempName_);
  registration_ = std::move(other.registration_);
  name_ = std::move(other.name_);
  path_ = std::move(other.path_);
  other.tempName_.clear();
  return *this;
}

Result<AtomicFile> AtomicFile::create(const std::string& path, mode_t mode) {
  return createBelow(AT_FDCWD, path, path, mode);
}

Result<AtomicFile> AtomicFile::createBelow(int base, const std::string& path,
                                           const std::string& shown, mode_t mode) {
  if (path.find('\0') != std::string::npos) return refuseNul("open", shown);
  FileDescriptor dir(::openat(base, dirName(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Named after the file, as an open of the file itself would fail.
  if (!dir.valid()) return Error::fromErrno(errno, "open", shown);
  auto file = createAt(dir.get(), dir.get(), dirName(shown), baseName(path), mode);
  if (!file.ok()) return file.err;
  file.value.ownedDir_ = std::move(dir);
  file.value.path_ = shown;
  return file;
}

Result<AtomicFile> AtomicFile::createAt(int tempDir, int finalDir, const std::string& finalDirPath,
                                        const std::string& name, mode_t mode) {
  const std::string path = joinPath(finalDirPath, name);
  if (name.find('\0') != std::string::npos) return refuseNul("open", path);
  // A folder under the final name would only fail at the rename, after all the writing.
  struct stat st;
  if (::fstatat(finalDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return Error::fromErrno(EISDIR, "open", path);
  AtomicFile f;
  f.tempDir_ = tempDir;
  f.finalDir_ = finalDir;
  f.name_ = name;
  f.path_ = path;
  for (int i = 0; i < kMaxFreshNameTries; ++i) {
    const std::string tempName = std::string(kTemporaryPrefix) + randomSuffix();
    // Registered before it exists: a signal in between finds nothing to remove
    // (or, should the name be taken, a file that is a temporary by its name).
    TemporaryRegistration registration(tempDir, tempName);
    const int fd = ::openat(tempDir, tempName.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      f.file_.reset(fd);
      f.tempName_ = tempName;
      f.registration_ = std::move(registration);
      // The process is ending by a signal whose handler may have walked the
      // registry before this name was in it.
      if (temporaryRegistryClosed()) return Error::fromErrno(EINTR, "open", path);
      return f;
    }
    const int err = errno;
    registration.reset();  // before a retry could take the slot, and the name is not ours
    if (err != EEXIST) return Error::fromErrno(err, "open", path);
  }
  return Error::fromErrno(EEXIST, "open", path);
}

Error AtomicFile::commit() {
  if (tempName_.empty()) return Error::make("write " + path_ + ": already committed or discarded");
  struct stat old;
  if (::fstatat(finalDir_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    if (::geteuid() == 0 && ::fchown(file_.get(), old.st_uid, old.st_gid) != 0)
      return Error::fromErrno(errno, "chown", path_);
    // After the owner, which chown may reset. Set-id and sticky bits are not
    // handed on: they were given to the old content, not to this one.
    if (::fchmod(file_.get(), old.st_mode & 0777) != 0)
      return Error::fromErrno(errno, "chmod", path_);
  }
  if (::fsync(file_.get()) != 0) return Error::fromErrno(errno, "fsync", path_);
  if (Error e = file_.close(path_)) return e;
  if (::renameat(tempDir_, tempName_.c_str(), finalDir_, name_.c_str()) != 0)
    return Error::fromErrno(errno, "rename", path_);
  tempName_.clear();
  registration_.reset();
  // The rename itself reaches the disk with the folder; a failure here loses
  // nothing that is not already visible, so it is not reported.
  if (const int d = ::openat(finalDir_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    (void)::close(d);
  }
  return {};
}

void AtomicFile::discard() {
  file_.reset();
  if (!tempName_.empty()) (void)::unlinkat(tempDir_, tempName_.c_str(), 0);
  tempName_.clear();
  registration_.reset();
}

Error writeFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  return writeFileAtomicallyBelow(AT_FDCWD, path, data, mode);
}

Error writeFileAtomicallyBelow(int base, const std::string& path, std::string_view data,
                               mode_t mode) {
  auto file = AtomicFile::createBelow(base, path, path, mode);
  if (!file.ok()) return file.err;
  if (Error e = writeAllTo(file.value.fd(), data, path)) return e;
  return file.value.commit();
}

void removeStaleTemporaries(int dir) {
  const DirStream d =
      openDirStream(FileDescriptor(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!d) return;
  while (struct dirent* e = ::readdir(d.get())) {
    if (std::string_view(e->d_name).rfind(kTemporaryPrefix, 0) != 0) continue;
    struct stat st;
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      (void)::unlinkat(dir, e->d_name, 0);
  }
}

}  // namespace vlkr
