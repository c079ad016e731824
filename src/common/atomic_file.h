// Files written whole or not at all. The content goes to a temporary with a
// fresh name (created exclusively, never through a link) in a folder of the
// caller's choosing; commit() flushes it to disk and renames it over the
// final name. Until then, and after any failure, whatever had the final name
// stays untouched; a temporary that is not committed is removed. A link under
// the final name is replaced, never followed. A replaced regular file hands
// its permission bits, less set-user-ID, set-group-ID and sticky (and, for
// root, its owner) to the new one; a new file gets the requested mode less
// the umask. The temporary is registered while it exists
// (common/temporary_registry.h), so a signal that ends the process removes it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"
#include "common/temporary_registry.h"

namespace vlkr {

// Temporaries start with this, so that the next run can find and remove
// those of a killed run (removeStaleTemporaries).
inline constexpr std::string_view kTemporaryPrefix = ".vlkr-tmp-";
// 16 hex digits from the system's random source (fresh, not secret), for
// temporary names; a clash is caught by the exclusive create, retried this
// many times.
std::string randomSuffix();
inline constexpr int kMaxFreshNameTries = 16;

class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // For path: the temporary lies in path's own folder.
  [[nodiscard]] static Result<AtomicFile> create(const std::string& path, mode_t mode);
  // The same for path taken from the folder open as base; shown names the
  // file in messages.
  [[nodiscard]] static Result<AtomicFile> createBelow(int base, const std::string& path,
                                                      const std::string& shown, mode_t mode);
  // For name (one component) in the folder open as finalDir, whose path is
  // finalDirPath (for messages); the temporary lies in tempDir, which must be
  // on the same file system. Both descriptors must stay open until commit().
  [[nodiscard]] static Result<AtomicFile> createAt(int tempDir, int finalDir,
                                                   const std::string& finalDirPath,
                                                   const std::string& name, mode_t mode);

  // The temporary's descriptor, open for reading and writing.
  int fd() const { return file_.get(); }
  // The final path, for messages.
  const std::string& path() const { return path_; }

  // fsync, bits of the replaced file, rename over the final name.
  [[nodiscard]] Error commit();
  // Removes the temporary now (also done by the destructor).
  void discard();

 private:
  FileDescriptor file_;
  FileDescriptor ownedDir_;  // set when create() opened the folder itself
  int tempDir_ = -1;
  int finalDir_ = -1;
  std::string tempName_;
  TemporaryRegistration registration_;  // while tempName_ may exist
  std::string name_;
  std::string path_;
};

// data as the whole content of path, whole or not at all (see AtomicFile).
[[nodiscard]] Error writeFileAtomically(const std::string& path, std::string_view data,
                                        mode_t mode);
// The same for path taken from the folder open as base.
[[nodiscard]] Error writeFileAtomicallyBelow(int base, const std::string& path,
                                             std::string_view data, mode_t mode);

// Removes the temporaries a killed run left in the folder open as dir
// (regular files named with kTemporaryPrefix). Call only while holding the
// folder's lock, so that a live run's temporaries are never taken.
void removeStaleTemporaries(int dir);

}  // namespace vlkr
