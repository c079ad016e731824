#include "patch/file_committer.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vlkr::patch {

FileCommitter::FileCommitter(size_t threads) : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  try {
    while (threads_.size() < std::max<size_t>(threads, 1)) threads_.emplace_back([this] { run(); });
  } catch (const std::system_error&) {
    // Fewer threads, or none: add() then commits on the caller's thread.
  }
}

FileCommitter::~FileCommitter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void FileCommitter::add(size_t id, ConfinedFile file) {
  ++pending_;
  if (threads_.empty()) {
    Error err = file.file.commit();
    done_.push_back({id, std::move(err)});
    announce();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.emplace_back(id, std::move(file));
  }
  work_.notify_one();
}

std::vector<FileCommitter::Done> FileCommitter::takeDone() {
  // Emptied before the outcomes are taken: one that comes in between leaves
  // it readable, never an outcome unannounced.
  if (wake_.valid()) {
    uint64_t count = 0;
    // Nothing to read (EAGAIN) is the common case. Any other failure would
    // leave the descriptor readable for good, and the caller's wait a spin.
    if (::read(wake_.get(), &count, sizeof count) < 0 && errno != EAGAIN) wakeWorks_ = false;
  }
  std::vector<Done> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done.swap(done_);
  }
  pending_ -= done.size();
  return done;
}

void FileCommitter::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto [id, file] = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Error err = file.file.commit();
    {
      ConfinedFile gone = std::move(file);  // closed before the outcome is known
    }
    lock.lock();
    done_.push_back({id, std::move(err)});
    announce();
  }
}

void FileCommitter::announce() {
  if (wake_.valid()) {
    const uint64_t one = 1;
    // A full counter (EAGAIN) is readable already: that wake-up is not lost.
    if (::write(wake_.get(), &one, sizeof one) < 0 && errno != EAGAIN) wakeWorks_ = false;
  }
}

}  // namespace vlkr::patch
