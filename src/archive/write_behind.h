// The archive's output: bytes put here are copied into a few fixed chunks and
// written, in order, by a thread of their own, which also takes the SHA-256
// of the file. A third thread flushes what is written to the disk every
// kFlushStep bytes, so that the flush before the archive is renamed finds
// little left to do. The thread that reads and codes the members thus never
// waits for the hash, the write or, at the end, for a flush of the whole
// archive. Where no thread can be had, every chunk is written by the caller
// and nothing is flushed early; the bytes are the same. The first failure
// (of a write or an early flush) is kept: every later call returns it.
#pragma once

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/parallel_deflate.h"
#include "common/c_handle.h"
#include "common/error.h"

namespace vlkr {

class WriteBehind : public DeflateSink {
 public:
  static constexpr size_t kChunkSize = size_t{512} * 1024;
  static constexpr size_t kChunks = 4;
  // How much is written between two early flushes.
  static constexpr uint64_t kFlushStep = uint64_t{32} * 1024 * 1024;

  // fd is neither owned nor closed; name labels the errors. Counting starts
  // at the descriptor's current position; only output that starts the file
  // (position 0) gets a digest.
  WriteBehind(int fd, std::string name);
  // Stops the thread; what was not flushed may or may not have been written.
  ~WriteBehind() override;
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  Error put(const uint8_t* data, size_t n) override;
  Error put(const std::string& s) {
    return put(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  // Returns once every byte put so far is written and no early flush is
  // under way, or with the first failure. (The caller still syncs the file.)
  Error flush();
  // After a successful flush: the SHA-256 of every byte written, as 64 hex
  // digits, once; "" when it cannot be had.
  std::string digestHex();
  // The position after the last byte put.
  uint64_t count() const { return count_; }

 private:
  using Chunk = std::vector<uint8_t>;

  Error failure();
  void submit(bool mayStart);
  void run();
  void runFlusher();
  Error writeOut(const Chunk& c);
  void requestFlush();

  int fd_;
  std::string name_;
  uint64_t count_ = 0;
  std::unique_ptr<Chunk> cur_;

  // Only the writing side (the thread, or the caller without one) touches these.
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> md_;
  bool hashing_ = false;
  uint64_t written_ = 0;    // file position after the last byte written
  uint64_t flushedAt_ = 0;  // written_ when the last early flush was asked for

  std::mutex mu_;
  std::condition_variable work_;  // a chunk is queued, or stop
  std::condition_variable idle_;  // a chunk came back
  std::deque<std::unique_ptr<Chunk>> queued_;
  std::vector<std::unique_ptr<Chunk>> spare_;
  size_t chunks_ = 1;  // chunks made so far, cur_ the first (at most kChunks)
  bool busy_ = false;  // the thread holds a chunk
  bool stop_ = false;
  bool started_ = false;
  Error err_;
  std::thread thread_;
  // The early flushes.
  std::condition_variable flushWanted_;
  std::condition_variable flushDone_;
  bool flushDue_ = false;
  bool flushing_ = false;
  bool flushes_ = true;  // false once the descriptor turned one down (a pipe) or no thread
  std::thread flusher_;
};

}  // namespace vlkr
