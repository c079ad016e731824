// A folder filled before it takes its final place: an unpack goes into a
// fresh folder with a temporary name (kTemporaryPrefix, mode 0700) and is
// renamed into place only once it is whole. Until then nothing under the
// final name changes; the folder is registered as a tree while it exists,
// so a signal that ends the process removes it with its contents, and the
// destructor removes whatever is still under the temporary name.
#pragma once

#include <string>

#include "common/error.h"
#include "common/fd.h"
#include "common/temporary_registry.h"

namespace vlkr {

class TemporaryFolder {
 public:
  TemporaryFolder() = default;
  ~TemporaryFolder();
  TemporaryFolder(TemporaryFolder&& other) noexcept;
  TemporaryFolder& operator=(TemporaryFolder&& other) noexcept;
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  // In the folder open as parent, whose path shownParent names (messages);
  // parent is duplicated, so the caller may close its own descriptor.
  [[nodiscard]] static Result<TemporaryFolder> create(int parent, const std::string& shownParent);

  // The folder, open for the *at() calls; its path for messages.
  int fd() const { return dir_.get(); }
  const std::string& path() const { return path_; }

  // Renames the folder to name in its parent; fd() stays open on it there.
  // An earlier folder of that name trades places with it and is removed
  // under the temporary name; a link or a file there is refused, never
  // followed or replaced.
  [[nodiscard]] Error replace(const std::string& name);
  // Removes the folder now (also done by the destructor).
  void discard();

 private:
  FileDescriptor dir_;
  FileDescriptor parent_;
  std::string shownParent_;
  std::string name_;
  std::string path_;
  TemporaryRegistration registration_;
};

// Moves the folder name from the folder open as from into the folder open
// as to (same file system), trading places with an earlier folder there,
// which then sits under name in from. shownTo names the destination in errors.
[[nodiscard]] Error swapFolderInto(int from, int to, const std::string& name,
                                   const std::string& shownTo);

// Removes the folders named with kTemporaryPrefix that a killed run left in
// the folder open as dir (files go through removeStaleTemporaries). Call
// only while holding the lock that keeps other runs out of dir.
void removeStaleTemporaryFolders(int dir);

}  // namespace vlkr
