// How one block of a parallel deflate stream is coded. Most of what the
// archives carry is already compressed (RPM payloads, *.xml.gz, *.zst): level 5
// would search it for matches only to emit stored blocks in the end. So each
// block is first cut into stretches by a cheap look at its bytes: stretches
// deflate cannot shrink are copied out as stored blocks at memory speed, the
// rest goes through zlib level 5 primed with the 32 KiB before it, exactly as
// a block that is all compressible always did. The choice reads the bytes
// only, so the stream is the same whatever the number of threads.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vlkr {

// [begin, end) of a block, and whether it goes through deflate (else stored).
struct Stretch {
  uint32_t begin = 0;
  uint32_t end = 0;
  bool deflate = false;
};

class BlockCoder {
 public:
  static constexpr int kLevel = 5;
  static constexpr size_t kWindow = size_t{32} * 1024;
  // The unit of the choice: long enough for the byte statistics to tell
  // random from compressible, short enough to find a compressible tail.
  static constexpr size_t kSegment = size_t{8} * 1024;
  // Blocks shorter than this go through zlib whole (it picks stored itself).
  static constexpr size_t kSmall = 1024;
  static constexpr size_t kMaxStretches = 64;
  // Longer blocks go through zlib whole.
  static constexpr size_t kMaxBlock = kMaxStretches * kSegment;

  BlockCoder();
  ~BlockCoder();
  BlockCoder(const BlockCoder&) = delete;
  BlockCoder& operator=(const BlockCoder&) = delete;

  // The stretches of in[0, len) in order, covering it; in[-historyLen, 0) is
  // the input that precedes the block (at most kWindow of it is looked at).
  // Returns how many were written to out (at most kMaxStretches).
  static size_t plan(const uint8_t* in, size_t len, size_t historyLen, Stretch* out);

  // Codes in[0, len) as the next part of a raw deflate stream that is byte
  // aligned where the block starts, replacing out[0, outLen). Ends byte
  // aligned (sync flush), or ends the stream when last.
  void code(const uint8_t* in, size_t len, size_t historyLen, bool last, std::vector<uint8_t>& out,
            size_t& outLen);

 private:
  void open();
  static void* allocate(void* coder, unsigned items, unsigned size);
  static void release(void* coder, void* p);
  void deflateStretch(const uint8_t* in, const Stretch& s, size_t historyLen, bool finish,
                      std::vector<uint8_t>& out, size_t& outLen);

  z_stream z_{};
  bool dirty_ = false;  // z_ has coded since it was opened
  // The stream's buffers, kept for the next stream: handed back to malloc,
  // a pool thread's few hundred KiB went back to the system and were faulted
  // in again for every stretch.
  struct Buffer {
    void* p;
    size_t size;
    bool inUse;
  };
  std::vector<Buffer> buffers_;
};

// Appends in[0, n) as stored deflate blocks; the last one is final when final.
void appendStored(const uint8_t* in, size_t n, bool final, std::vector<uint8_t>& out,
                  size_t& outLen);

}  // namespace vlkr
