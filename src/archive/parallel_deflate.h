// One raw deflate stream at a time (level 5), cut into fixed 128 KiB blocks
// that may be compressed on several threads. Each block is coded on its own
// (BlockCoder: stored where deflate cannot shrink the bytes, else deflate
// primed with the 32 KiB of input before it) and ends byte aligned (the last
// one ends the stream), so the blocks join into one valid stream whose bytes
// depend only on the input, never on the number of threads. The CRC-32 is
// combined per block. Memory stays within two blocks in flight per thread; a
// stream of one block never leaves the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
  static constexpr size_t kBlockSize = 128 * 1024;
  static constexpr size_t kDictSize = 32 * 1024;

  // threads: how many blocks may be compressed at once; 0 = availableProcessors().
  explicit ParallelDeflate(unsigned threads = 0);
  ~ParallelDeflate();
  ParallelDeflate(const ParallelDeflate&) = delete;
  ParallelDeflate& operator=(const ParallelDeflate&) = delete;

  // Starts a new stream; a stream left unfinished is dropped.
  void begin();
  // Adds input. A failure of the sink is sticky for the rest of the stream.
  Error write(const uint8_t* data, size_t n, DeflateSink& sink);
  // Ends the stream: every remaining block is compressed and handed to the sink.
  Error finish(DeflateSink& sink);

  uint32_t crc() const { return crc_; }
  uint64_t bytesIn() const { return bytesIn_; }
  uint64_t bytesOut() const { return bytesOut_; }

  struct Block;
  class Pool;

 private:
  Block* acquire();
  void release(Block* b);
  Error pushFullBlock(DeflateSink& sink);
  Error emit(Block* b, DeflateSink& sink);
  Error emitFront(bool wait, DeflateSink& sink);
  void drain();

  unsigned threads_;
  std::unique_ptr<Pool> pool_;         // started on the first stream of several blocks
  std::unique_ptr<BlockCoder> coder_;  // the calling thread's own coder
  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<Block*> free_;
  std::deque<Block*> inFlight_;
  Block* cur_ = nullptr;
  Error err_;
  uint32_t crc_ = 0;
  uint64_t bytesIn_ = 0;
  uint64_t bytesOut_ = 0;
};

}  // namespace vlkr
