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
  bool first = false;  // starts a stream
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

ParallelDeflate::ParallelDeflate(DeflateSink& sink, unsigned threads)
    : sink_(sink),
      threads_(threads ? threads : availableProcessors()),
      coder_(std::make_unique<BlockCoder>()) {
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
  b->first = false;
  b->last = false;
  return b;
}

void ParallelDeflate::release(Block* b) {
  free_.push_back(b);
}

// Waits for every block still being coded and drops what is queued.
void ParallelDeflate::drain() {
  for (Step& s : queue_) {
    if (!s.block) continue;
    if (pool_) pool_->wait(s.block);
    release(s.block);
  }
  queue_.clear();
  queuedBlocks_ = 0;
}

void ParallelDeflate::begin() {
  if (cur_) release(cur_);
  cur_ = acquire();
  cur_->first = true;
}

void ParallelDeflate::emit(Block* b) {
  if (b->first) {
    crc_ = 0;
    bytesIn_ = 0;
    bytesOut_ = 0;
  }
  crc_ = static_cast<uint32_t>(crc32_combine(crc_, b->crc, static_cast<z_off_t>(b->inLen)));
  bytesIn_ += b->inLen;
  bytesOut_ += b->outLen;
  if (!err_) err_ = sink_.put(b->out.data(), b->outLen);
}

// Hands what is ready at the front of the queue to the sink, in order, and
// waits for the oldest block while more than blocksLeft are queued.
Error ParallelDeflate::pump(size_t blocksLeft) {
  while (!queue_.empty()) {
    Step& s = queue_.front();
    if (s.block) {
      if (pool_ && !pool_->isDone(s.block)) {
        if (queuedBlocks_ <= blocksLeft) break;
        pool_->wait(s.block);
      }
      emit(s.block);
      release(s.block);
      --queuedBlocks_;
    } else if (!err_) {
      err_ = s.marker();
    }
    queue_.pop_front();
  }
  return err_;
}

// Queues a block whose input is complete: to the workers, or coded here when
// there are none.
void ParallelDeflate::submit(Block* b) {
  if (threads_ > 1 && !pool_) {
    pool_ = std::make_unique<Pool>(threads_);
    // Without workers every block is coded here; the bytes are the same.
    threads_ = pool_->size();
    if (threads_ <= 1) pool_.reset();
  }
  if (pool_) {
    pool_->submit(b);
  } else {
    compressBlock(*coder_, *b);
  }
  queue_.push_back(Step{b, {}});
  ++queuedBlocks_;
}

Error ParallelDeflate::write(const uint8_t* data, size_t n) {
  if (err_) return err_;
  while (n > 0) {
    if (cur_->inLen == kBlockSize) {
      // Full, and more input follows: not the last block.
      Block* full = cur_;
      cur_ = acquire();
      std::memcpy(cur_->buf.data(), full->in() + kBlockSize - kDictSize, kDictSize);
      cur_->dictLen = kDictSize;
      submit(full);
      if (Error e = pump(size_t{2} * threads_)) return e;
    }
    const size_t take = std::min(n, kBlockSize - cur_->inLen);
    std::memcpy(cur_->in() + cur_->inLen, data, take);
    cur_->inLen += take;
    data += take;
    n -= take;
  }
  return Error();
}

Error ParallelDeflate::finish(Marker onEnd) {
  if (err_) return err_;
  cur_->last = true;
  submit(cur_);
  cur_ = nullptr;
  if (onEnd) queue_.push_back(Step{nullptr, std::move(onEnd)});
  return pump(size_t{2} * threads_);
}

Error ParallelDeflate::mark(Marker m) {
  if (err_) return err_;
  queue_.push_back(Step{nullptr, std::move(m)});
  return pump(size_t{2} * threads_);
}

Error ParallelDeflate::flush() {
  return pump(0);
}

}  // namespace vlkr
