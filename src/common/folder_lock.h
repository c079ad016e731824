// An exclusive lock on a folder for the length of a job, so that two runs in
// one folder cannot interleave their writes or remove what the other is
// still filling. It is an flock on a descriptor of the folder itself: no lock
// file appears, a folder the user cannot write can still be locked, and the
// kernel drops the lock when the process ends, however it ends.
#pragma once

#include <string>

#include "common/error.h"
#include "common/fd.h"

namespace vlkr {

struct FolderLock {
  FileDescriptor dir;  // holds the lock while open; also usable with the *at() calls
  bool held = false;   // false when the folder could not be opened for locking
  Error unopened;      // why dir is not valid, when it is not
};

// Takes the lock without waiting. Fails with isBusy() when another process
// holds it. A folder that cannot be opened for reading is not locked (held
// false; dir then only names the folder, for the *at() calls), and one that
// cannot be opened at all has no dir: the caller then fails or goes on on
// its own terms.
[[nodiscard]] Result<FolderLock> lockFolder(const std::string& path);

// Takes the same lock on a folder the caller opened (it holds the lock while
// fd stays open); path names it in the error.
[[nodiscard]] Error lockOpenFolder(int fd, const std::string& path);

// True for the error of a folder locked by another process.
bool isBusy(const Error& e);

}  // namespace vlkr
