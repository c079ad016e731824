#include "archive/parallel_deflate.h"

#include <sched.h>
#include <zlib.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "archive/crc32.h"
#include "archive/deflate_block.h"

namespace vlkr {

unsigned availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

struct ParallelDeflate::Block {
  // The kDictSize bytes of input before the block, then the block itself.
  std::vector<uint8_t> buf = std::vector<uint8_t>(kDictSize + kBlockSize);
  size_t inLen = 0;
  size_t dictLen = 0;
  bool last = false;
  std::vector<uint8_t> out;
  size_t outLen = 0;
  uint32_t crc = 0;
  bool done = false;  // guarded by the pool's mutex while in flight

  uint8_t* in() { return buf.data() + kDictSize; }
};

namespace {

void compressBlock(BlockCoder& coder, ParallelDeflate::Block& b) {
  b.crc = crc32Update(0, b.in(), b.inLen);
  coder.code(b.in(), b.inLen, b.dictLen, b.last, b.out, b.outLen);
}

}  // namespace

// Worker threads that compress submitted blocks; the submitter waits for
// each block's done flag in stream order.
class ParallelDeflate::Pool {
 public:
  // Starts up to n workers; fewer when the system refuses more threads
  // (a task limit), none at all in the worst case.
  explicit Pool(unsigned n) {
    try {
      for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  unsigned size() const { return static_cast<unsigned>(threads_.size()); }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    jobReady_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void submit(Block* b) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      b->done = false;
      jobs_.push_back(b);
    }
    jobReady_.notify_one();
  }
  bool isDone(Block* b) {
    std::lock_guard<std::mutex> lock(mu_);
    return b->done;
  }
  void wait(Block* b) {
    std::unique_lock<std::mutex> lock(mu_);
    blockDone_.wait(lock, [b] { return b->done; });
  }

 private:
  void run() {
    BlockCoder coder;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      jobReady_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Block* b = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      compressBlock(coder, *b);
      lock.lock();
      b->done = true;
      blockDone_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable jobReady_;
  std::condition_variable blockDone_;
  std::deque<Block*> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

ParallelDeflate::ParallelDeflate(unsigned threads)
    : threads_(threads ? threads : availableProcessors()), coder_(std::make_unique<BlockCoder>()) {
  begin();
}

ParallelDeflate::~ParallelDeflate() {
  drain();
}

ParallelDeflate::Block* ParallelDeflate::acquire() {
  if (free_.empty()) {
    blocks_.push_back(std::make_unique<Block>());
    free_.push_back(blocks_.back().get());
  }
  Block* b = free_.back();
  free_.pop_back();
  b->inLen = 0;
  b->dictLen = 0;
  b->last = false;
  return b;
}

void ParallelDeflate::release(Block* b) {
  free_.push_back(b);
}

void ParallelDeflate::drain() {
  while (!inFlight_.empty()) {
    pool_->wait(inFlight_.front());
    release(inFlight_.front());
    inFlight_.pop_front();
  }
}

void ParallelDeflate::begin() {
  drain();
  if (cur_) release(cur_);
  cur_ = acquire();
  err_ = Error();
  crc_ = 0;
  bytesIn_ = 0;
  bytesOut_ = 0;
}

Error ParallelDeflate::emit(Block* b, DeflateSink& sink) {
  crc_ = static_cast<uint32_t>(crc32_combine(crc_, b->crc, static_cast<z_off_t>(b->inLen)));
  if (!err_) err_ = sink.put(b->out.data(), b->outLen);
  bytesOut_ += b->outLen;
  return err_;
}

// Hands the oldest block in flight to the sink once it is compressed. Without
// wait, returns at once when it is not done yet.
Error ParallelDeflate::emitFront(bool wait, DeflateSink& sink) {
  Block* b = inFlight_.front();
  if (wait) {
    pool_->wait(b);
  } else if (!pool_->isDone(b)) {
    return Error();
  }
  inFlight_.pop_front();
  Error e = emit(b, sink);
  release(b);
  return e;
}

// The current block is full and more input follows: it is not the last one.
Error ParallelDeflate::pushFullBlock(DeflateSink& sink) {
  Block* full = cur_;
  cur_ = acquire();
  std::memcpy(cur_->buf.data(), full->in() + kBlockSize - kDictSize, kDictSize);
  cur_->dictLen = kDictSize;
  if (threads_ > 1 && !pool_) {
    pool_ = std::make_unique<Pool>(threads_);
    // Without workers every block is compressed here; the bytes are the same.
    threads_ = pool_->size();
    if (threads_ <= 1) pool_.reset();
  }
  if (threads_ <= 1) {
    compressBlock(*coder_, *full);
    Error e = emit(full, sink);
    release(full);
    return e;
  }
  pool_->submit(full);
  inFlight_.push_back(full);
  while (!inFlight_.empty()) {
    const bool mustWait = inFlight_.size() > 2 * threads_;
    const size_t before = inFlight_.size();
    if (Error e = emitFront(mustWait, sink)) return e;
    if (inFlight_.size() == before) break;  // the oldest is still being compressed
  }
  return Error();
}

Error ParallelDeflate::write(const uint8_t* data, size_t n, DeflateSink& sink) {
  if (err_) return err_;
  while (n > 0) {
    if (cur_->inLen == kBlockSize) {
      if (Error e = pushFullBlock(sink)) {
        drain();
        return e;
      }
    }
    const size_t take = std::min(n, kBlockSize - cur_->inLen);
    std::memcpy(cur_->in() + cur_->inLen, data, take);
    cur_->inLen += take;
    bytesIn_ += take;
    data += take;
    n -= take;
  }
  return Error();
}

Error ParallelDeflate::finish(DeflateSink& sink) {
  if (err_) {
    drain();
    return err_;
  }
  // The last block is compressed here while the workers finish the others.
  cur_->last = true;
  compressBlock(*coder_, *cur_);
  while (!inFlight_.empty()) {
    if (Error e = emitFront(true, sink)) {
      drain();
      return e;
    }
  }
  return emit(cur_, sink);
}

}  // namespace vlkr
