#include "archive/parallel_deflate.h"

#include <sched.h>
#include <zlib.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace vlkr {

unsigned availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// The largest hash table: faster on poorly compressible data (most of a dnf
// cache and of RPM payloads) for a few hundred KiB per stream.
constexpr int kMemLevel = 9;

// A z_stream set up once (raw deflate, level 5) and reset for every block:
// a reset gives the same state as a fresh setup without its allocations.
struct ZStream {
  z_stream z{};
  ZStream() {
    if (deflateInit2(&z, ParallelDeflate::kLevel, Z_DEFLATED, -15, kMemLevel, Z_DEFAULT_STRATEGY) !=
        Z_OK)
      throw std::bad_alloc();
  }
  ~ZStream() { deflateEnd(&z); }
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;
};

struct ParallelDeflate::Block {
  std::vector<uint8_t> in = std::vector<uint8_t>(kBlockSize);
  size_t inLen = 0;
  uint8_t dict[kDictSize];
  size_t dictLen = 0;
  bool last = false;
  std::vector<uint8_t> out;
  size_t outLen = 0;
  uint32_t crc = 0;
  bool done = false;  // guarded by the pool's mutex while in flight
};

namespace {

void compressBlock(z_stream& z, ParallelDeflate::Block& b) {
  deflateReset(&z);
  if (b.dictLen) deflateSetDictionary(&z, b.dict, static_cast<uInt>(b.dictLen));
  b.crc = static_cast<uint32_t>(crc32(0L, b.in.data(), static_cast<uInt>(b.inLen)));
  // Room for the worst case plus the sync marker; grown if zlib ever wants more.
  const size_t want = deflateBound(&z, b.inLen) + 64;
  if (b.out.size() < want) b.out.resize(want);
  const int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
  z.next_in = b.in.data();
  z.avail_in = static_cast<uInt>(b.inLen);
  b.outLen = 0;
  for (;;) {
    z.next_out = b.out.data() + b.outLen;
    z.avail_out = static_cast<uInt>(b.out.size() - b.outLen);
    const int rc = deflate(&z, flush);
    b.outLen = b.out.size() - z.avail_out;
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) break;
    b.out.resize(b.out.size() * 2);
  }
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
    ZStream z;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      jobReady_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Block* b = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      compressBlock(z.z, *b);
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
    : threads_(threads ? threads : availableProcessors()), z_(std::make_unique<ZStream>()) {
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
  std::memcpy(cur_->dict, full->in.data() + kBlockSize - kDictSize, kDictSize);
  cur_->dictLen = kDictSize;
  if (threads_ > 1 && !pool_) {
    pool_ = std::make_unique<Pool>(threads_);
    // Without workers every block is compressed here; the bytes are the same.
    threads_ = pool_->size();
    if (threads_ <= 1) pool_.reset();
  }
  if (threads_ <= 1) {
    compressBlock(z_->z, *full);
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
    std::memcpy(cur_->in.data() + cur_->inLen, data, take);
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
  compressBlock(z_->z, *cur_);
  while (!inFlight_.empty()) {
    if (Error e = emitFront(true, sink)) {
      drain();
      return e;
    }
  }
  return emit(cur_, sink);
}

}  // namespace vlkr
