// One raw deflate stream at a time (level 5), cut into fixed 128 KiB blocks
// that may be compressed on several threads. Each block is coded on its own
// (BlockCoder: stored where deflate cannot shrink the bytes, else deflate
// primed with the 32 KiB of input before it) and ends byte aligned (the last
// one ends the stream), so the blocks join into one valid stream whose bytes
// depend only on the input, never on the number of threads. The CRC-32 is
// combined per block. Streams follow each other in one ordered queue with the
// markers between them, so the next stream is read while the last blocks of
// the one before are coded. Memory stays within about two blocks queued per
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "common/error.h"

namespace vlkr {

class BlockCoder;

// Receives the compressed bytes in stream order.
class DeflateSink {
 public:
  virtual ~DeflateSink() = default;
  virtual Error put(const uint8_t* data, size_t n) = 0;
};

// The processors this process may run on (at least 1).
unsigned availableProcessors();

class ParallelDeflate {
 public:
  static constexpr size_t kBlockSize = size_t{128} * 1024;
  static constexpr size_t kDictSize = size_t{32} * 1024;

  // A step of the output that is not compressed data (an archive's header or
  // descriptor): it runs once everything queued before it is in the sink.
  using Marker = std::function<Error()>;

  // threads: how many blocks may be compressed at once; 0 = availableProcessors().
  // The sink is not owned.
  explicit ParallelDeflate(DeflateSink& sink, unsigned threads = 0);
  ~ParallelDeflate();
  ParallelDeflate(const ParallelDeflate&) = delete;
  ParallelDeflate& operator=(const ParallelDeflate&) = delete;

  // Starts a new stream; a stream left unfinished is dropped.
  void begin();
  // Adds input to the stream.
  Error write(const uint8_t* data, size_t n);
  // Ends the stream without waiting for it: its blocks are coded while the
  // caller goes on with the next stream, so small streams are coded in
  // parallel too. onEnd, if any, runs once the stream is in the sink, when
  // crc(), bytesIn() and bytesOut() describe it.
  Error finish(Marker onEnd = {});
  // Queues a marker after everything queued so far.
  Error mark(Marker m);
  // Returns once everything queued is in the sink.
  Error flush();
  // The first failure (of the sink or a marker) is kept and returned by
  // every later call.

  // Of the stream whose bytes reached the sink last.
  uint32_t crc() const { return crc_; }
  uint64_t bytesIn() const { return bytesIn_; }
  uint64_t bytesOut() const { return bytesOut_; }

  struct Block;
  class Pool;

 private:
  struct Step {
    Block* block = nullptr;  // else marker
    Marker marker;
  };

  Block* acquire();
  void release(Block* b);
  void submit(Block* b);
  Error pump(size_t blocksLeft);
  void emit(Block* b);
  void drain();

  DeflateSink& sink_;
  unsigned threads_;
  std::unique_ptr<Pool> pool_;         // started on the first block when threads > 1
  std::unique_ptr<BlockCoder> coder_;  // codes every block when there is no pool
  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<Block*> free_;
  std::deque<Step> queue_;  // in output order
  size_t queuedBlocks_ = 0;
  Block* cur_ = nullptr;
  Error err_;
  uint32_t crc_ = 0;
  uint64_t bytesIn_ = 0;
  uint64_t bytesOut_ = 0;
};

}  // namespace vlkr
