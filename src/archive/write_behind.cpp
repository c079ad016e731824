#include "archive/write_behind.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/files.h"
#include "common/text.h"

namespace vlkr {

namespace {

std::unique_ptr<std::vector<uint8_t>> newChunk() {
  auto c = std::make_unique<std::vector<uint8_t>>();
  c->reserve(WriteBehind::kChunkSize);
  return c;
}

}  // namespace

WriteBehind::WriteBehind(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), cur_(newChunk()), md_(EVP_MD_CTX_new()) {
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  count_ = pos > 0 ? static_cast<uint64_t>(pos) : 0;
  written_ = flushedAt_ = count_;
  hashing_ = count_ == 0 && md_ && EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) == 1;
}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  flushWanted_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (flusher_.joinable()) flusher_.join();
}

Error WriteBehind::failure() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

Error WriteBehind::put(const uint8_t* data, size_t n) {
  if (Error e = failure()) return e;
  count_ += n;
  while (n > 0) {
    const size_t take = std::min(n, kChunkSize - cur_->size());
    cur_->insert(cur_->end(), data, data + take);
    data += take;
    n -= take;
    if (cur_->size() == kChunkSize) {
      submit(true);
      if (Error e = failure()) return e;
    }
  }
  return Error();
}

// Hands the current chunk to the thread (started on the first full chunk, so
// that a small archive never starts one) and takes a free chunk, waiting for
// one when all are queued.
void WriteBehind::submit(bool mayStart) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!started_ && mayStart) {
    started_ = true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had (a task limit): the caller writes.
    }
  }
  if (!thread_.joinable()) {
    if (!err_) {
      lock.unlock();
      Error e = writeOut(*cur_);
      lock.lock();
      err_ = e;
    }
    cur_->clear();
    return;
  }
  queued_.push_back(std::move(cur_));
  work_.notify_one();
  if (spare_.empty() && chunks_ < kChunks) {
    ++chunks_;
    lock.unlock();
    cur_ = newChunk();
    return;
  }
  idle_.wait(lock, [this] { return !spare_.empty(); });
  cur_ = std::move(spare_.back());
  spare_.pop_back();
}

Error WriteBehind::flush() {
  if (!cur_->empty()) submit(false);
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return queued_.empty() && !busy_; });
  // An early flush under way may yet fail, and the failure it reports is
  // not reported again to the caller's own sync.
  flushDone_.wait(lock, [this] { return !flushDue_ && !flushing_; });
  return err_;
}

void WriteBehind::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || !queued_.empty(); });
    if (stop_) return;
    std::unique_ptr<Chunk> c = std::move(queued_.front());
    queued_.pop_front();
    busy_ = true;
    const bool failed = static_cast<bool>(err_);
    lock.unlock();
    // After a failure the rest is dropped: the archive is lost anyway.
    Error e = failed ? Error() : writeOut(*c);
    c->clear();
    lock.lock();
    if (e && !err_) err_ = std::move(e);
    busy_ = false;
    spare_.push_back(std::move(c));
    idle_.notify_all();
  }
}

Error WriteBehind::writeOut(const Chunk& c) {
  if (hashing_ && EVP_DigestUpdate(md_.get(), c.data(), c.size()) != 1) hashing_ = false;
  const std::string_view bytes(reinterpret_cast<const char*>(c.data()), c.size());
  if (Error e = writeAllTo(fd_, bytes, name_)) return e;
  written_ += c.size();
  if (written_ - flushedAt_ >= kFlushStep) {
    flushedAt_ = written_;
    requestFlush();
  }
  return Error();
}

// Asks the flusher (started on the first request) for a flush; a request
// made while one is under way is served when that one ends.
void WriteBehind::requestFlush() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!flushes_ || stop_) return;
  if (!flusher_.joinable()) {
    try {
      flusher_ = std::thread([this] { runFlusher(); });
    } catch (const std::system_error&) {
      flushes_ = false;  // the caller's sync flushes it all
      return;
    }
  }
  flushDue_ = true;
  flushWanted_.notify_one();
}

// Flushing the file while it is still being written lets the disk keep up
// with the archive: the whole of it would otherwise wait for the final sync.
void WriteBehind::runFlusher() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    flushWanted_.wait(lock, [this] { return stop_ || flushDue_; });
    if (stop_) return;
    flushDue_ = false;
    flushing_ = true;
    lock.unlock();
    const int rc = ::fdatasync(fd_);
    const int error = rc == 0 ? 0 : errno;
    lock.lock();
    flushing_ = false;
    if (error == EINVAL || error == EROFS) {
      flushes_ = false;  // a pipe or the like: nothing to flush
    } else if (error != 0 && error != EINTR && !err_) {
      err_ = Error::fromErrno(error, "fsync", name_);
    }
    flushDone_.notify_all();
  }
}

std::string WriteBehind::digestHex() {
  if (failure() || !hashing_) return "";
  hashing_ = false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md_.get(), digest, &len) != 1) return "";
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace vlkr
