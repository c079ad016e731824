// Finished downloads take their names here: each file is flushed to the disk
// and renamed over its final name (AtomicFile::commit) on threads of their
// own, so that the transfers never wait for the disk. Several flushes under
// way at once let the file system serve them with one journal commit, where
// one after the other each would wait for its own. Files are taken in the
// order handed in but may finish in any order: the caller hands in no two
// files whose outcomes depend on each other. It learns of each outcome
// through takeDone(); wakeFd() turns readable when one is waiting, for a poll
// that also waits on the network. Where no thread can be had, add() commits
// at once on the caller's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "patch/confined_dir.h"

namespace vlkr::patch {

class FileCommitter {
 public:
  // threads: how many files may be flushed at once (at least one).
  explicit FileCommitter(size_t threads);
  // Commits what was handed in, then stops the threads.
  ~FileCommitter();
  FileCommitter(const FileCommitter&) = delete;
  FileCommitter& operator=(const FileCommitter&) = delete;

  // id names the file in takeDone().
  void add(size_t id, ConfinedFile file);

  struct Done {
    size_t id;
    Error err;  // of the commit; the file keeps its earlier content on one
  };
  std::vector<Done> takeDone();
  // Files handed in whose outcome was not yet taken.
  size_t pending() const { return pending_; }
  // Readable while outcomes wait to be taken; -1 when there is no such
  // descriptor, or it failed: then the caller's own wait paces the outcomes.
  int wakeFd() const { return wakeWorks_ ? wake_.get() : -1; }

 private:
  void run();
  void announce();

  FileDescriptor wake_;
  std::atomic<bool> wakeWorks_{true};
  size_t pending_ = 0;
  std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::pair<size_t, ConfinedFile>> queue_;
  std::vector<Done> done_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vlkr::patch
