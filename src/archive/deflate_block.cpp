#include "archive/deflate_block.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vlkr {

namespace {

// The largest hash table: faster on poorly compressible data for a few
// hundred KiB per coder.
constexpr int kMemLevel = 9;
// zlib never refers further back than this (its window less the lookahead).
constexpr size_t kMaxDistance = 32 * 1024 - 262;
constexpr size_t kStoredMax = 65535;

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// n * log2(n) for the counts of a segment's histogram; small counts (all of
// them in data that looks random) come from a table.
class NLog2N {
 public:
  NLog2N() {
    t_[0] = 0;
    for (size_t n = 1; n < t_.size(); ++n)
      t_[n] = static_cast<float>(double(n) * std::log2(double(n)));
  }
  double operator()(uint32_t n) const { return n < t_.size() ? t_[n] : n * std::log2(double(n)); }

 private:
  std::array<float, 1024> t_;
};

const NLog2N& nlog2n() {
  static const NLog2N table;
  return table;
}

// Counts the bytes of p[0, n) into h (4 interleaved tables).
void countBytes(const uint8_t* p, size_t n, uint32_t (&h)[4][256]) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = load64(p + i);
    ++h[0][v & 0xFF];
    ++h[1][(v >> 8) & 0xFF];
    ++h[2][(v >> 16) & 0xFF];
    ++h[3][(v >> 24) & 0xFF];
    ++h[0][(v >> 32) & 0xFF];
    ++h[1][(v >> 40) & 0xFF];
    ++h[2][(v >> 48) & 0xFF];
    ++h[3][v >> 56];
  }
  for (; i < n; ++i) ++h[0][p[i]];
}

// How many bits an order-0 entropy coder would save on n bytes so counted.
double savedBits(const uint32_t (&h)[4][256], size_t n) {
  const NLog2N& f = nlog2n();
  double sum = 0;
  for (int b = 0; b < 256; ++b) sum += f(h[0][b] + h[1][b] + h[2][b] + h[3][b]);
  return 8.0 * double(n) - (f(static_cast<uint32_t>(n)) - sum);  // 8n - n * H
}

// Whether an order-0 entropy coder would save anything beyond chance on these
// bytes. For n random bytes the estimate's saving is about 185 bits whatever
// n (a chi-square with 255 degrees of freedom, spread about 16 bits; never
// above 275 in 20000 trials from 1 KiB to 10 KiB), so the bar sits just above
// that. Data that is only slightly compressible (deflate streams of images, for
// one) saves 1-3% under deflate and must get there; a segment near the bar
// goes to deflate, which costs time only, never size. Text and the like show
// it in their first quarter already, which spares their segments most of the
// count.
bool entropySaves(const uint8_t* p, size_t n) {
  uint32_t h[4][256] = {};
  const size_t head = n / 4;
  countBytes(p, head, h);
  // 1 bit a byte: far beyond random
  if (head >= 1024 && savedBits(h, head) > double(head)) return true;
  countBytes(p + head, n - head, h);
  return savedBits(h, n) > 320.0;
}

// Bit i set when p[i] is an anchor byte (below kAnchorBelow), for 64 bytes.
constexpr uint8_t kAnchorBelow = 8;

inline uint64_t anchorMask(const uint8_t* p) {
#if defined(__SSE2__)
  const __m128i top = _mm_set1_epi8(static_cast<char>(kAnchorBelow - 1));
  uint64_t m = 0;
  for (size_t k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i below = _mm_cmpeq_epi8(_mm_min_epu8(x, top), x);
    m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(below))) << (16 * k);
  }
  return m;
#else
  static_assert(kAnchorBelow == 8, "the mask below keeps the top five bits");
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  uint64_t m = 0;
  for (int k = 0; k < 8; ++k) {
    // An anchor byte becomes a zero byte of t; mark the zero bytes exactly,
    // then gather their top bits into 8 bits in memory order.
    uint64_t t;
    std::memcpy(&t, p + 8 * k, 8);
    if constexpr (std::endian::native == std::endian::big) t = __builtin_bswap64(t);
    t &= 0xF8F8F8F8F8F8F8F8ull;
    const uint64_t zero = ~((((t & kLow7) + kLow7) | t) & kHigh) & kHigh;
    m |= ((zero >> 7) * 0x0102040810204080ull >> 56) << (8 * k);
  }
  return m;
#endif
}

// Repeats that deflate's matches would shrink, in data whose byte statistics
// look random (a copied stretch of a compressed file, say). Anchors are the
// positions holding a byte below 8, about one in 32 for such data; since they
// depend on the content only, the two copies of a repeated string share them,
// and a repeat of a hundred bytes is found nineteen times in twenty. At each
// anchor the 8 bytes there are looked up among earlier anchors within
// deflate's reach; a hit is extended both ways and credited to the segments
// it covers. In random data hits are rare, and the table's tags turn almost
// every lookup down without reading the earlier bytes or a hard-to-predict
// branch: this runs at several GB/s.
class RepeatProbe {
 public:
  // Scans win[from, end), crediting repeats to covered[] (one per segment of
  // the block, which starts at win + blockStart). Segments with skip[] set
  // are neither searched nor remembered.
  void run(const uint8_t* win, size_t from, size_t blockStart, size_t end, const bool* skip,
           uint32_t* covered) {
    std::memset(table_, 0, sizeof table_);
    size_t matchEnd = from;
    auto visit = [&](size_t q) {
      if (q < matchEnd || q + 8 > end) return;
      if (q >= blockStart && skip[(q - blockStart) / BlockCoder::kSegment]) return;
      const uint64_t v = load64(win + q);
      uint64_t& slot = table_[(v * 0x9E3779B97F4A7C15ull) >> (64 - kTableBits)];
      const uint64_t old = slot;
      // The entry: half of the 8 bytes as a tag, then the position + 1 (0: empty).
      slot = (v << 32) | (q + 1);
      if ((old ^ v << 32) >> 32 != 0 || static_cast<uint32_t>(old) == 0) return;
      const size_t c = static_cast<uint32_t>(old) - 1;
      if (q < blockStart || q - c > kMaxDistance || load64(win + c) != v) return;
      size_t fwd = 8;
      while (q + fwd + 8 <= end && load64(win + c + fwd) == load64(win + q + fwd)) fwd += 8;
      while (q + fwd < end && win[c + fwd] == win[q + fwd]) ++fwd;
      size_t back = 0;
      while (c > back && q - back > std::max(matchEnd, blockStart) &&
             win[c - back - 1] == win[q - back - 1])
        ++back;
      credit(q - back - blockStart, q + fwd - blockStart, covered);
      matchEnd = q + fwd;
    };
    size_t p = from;
    for (; p + 64 <= end; p += 64) {
      for (uint64_t m = anchorMask(win + p); m; m &= m - 1) visit(p + std::countr_zero(m));
    }
    for (; p < end; ++p)
      if (win[p] < kAnchorBelow) visit(p);
  }

 private:
  static constexpr int kTableBits = 12;

  static void credit(size_t a, size_t b, uint32_t* covered) {
    // Each match pays for its length and distance codes: about 4 bytes' worth.
    if (b - a < 8) return;
    b -= 4;
    while (a < b) {
      const size_t seg = a / BlockCoder::kSegment;
      const size_t segEnd = std::min(b, (seg + 1) * BlockCoder::kSegment);
      covered[seg] += static_cast<uint32_t>(segEnd - a);
      a = segEnd;
    }
  }

  uint64_t table_[1u << kTableBits];
};

}  // namespace

BlockCoder::BlockCoder() {
  open();
}

void* BlockCoder::allocate(void* coder, unsigned items, unsigned size) {
  std::vector<Buffer>& buffers = static_cast<BlockCoder*>(coder)->buffers_;
  const size_t n = size_t{items} * size;
  for (Buffer& b : buffers) {
    if (!b.inUse && b.size == n) {
      b.inUse = true;
      return b.p;
    }
  }
  void* p = std::malloc(n);
  if (p == nullptr) return Z_NULL;
  try {
    buffers.push_back({p, n, true});
  } catch (const std::bad_alloc&) {  // no exception through zlib, which is C
    std::free(p);
    return Z_NULL;
  }
  return p;
}

void BlockCoder::release(void* coder, void* p) {
  for (Buffer& b : static_cast<BlockCoder*>(coder)->buffers_)
    if (b.p == p) b.inUse = false;
}

// A new stream reads nothing of what its buffers held before: it writes every
// window byte it reads (zeros past the input) and clears its tables.
void BlockCoder::open() {
  z_ = z_stream{};
  z_.zalloc = allocate;
  z_.zfree = release;
  z_.opaque = this;
  if (deflateInit2(&z_, kLevel, Z_DEFLATED, -15, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
}

BlockCoder::~BlockCoder() {
  deflateEnd(&z_);
  for (const Buffer& b : buffers_) std::free(b.p);
}

size_t BlockCoder::plan(const uint8_t* in, size_t len, size_t historyLen, Stretch* out) {
  if (len < kSmall || len > kMaxBlock) {
    out[0] = {0, static_cast<uint32_t>(len), true};
    return 1;
  }
  // Segments of kSegment bytes; a short tail joins the segment before it.
  constexpr size_t kMaxSegments = kMaxStretches;
  size_t segments = len / kSegment;
  if (segments == 0 || len % kSegment >= kSegment / 4) ++segments;
  segments = std::min(segments, kMaxSegments);
  auto segBegin = [&](size_t i) { return i * kSegment; };
  auto segEnd = [&](size_t i) { return i + 1 == segments ? len : (i + 1) * kSegment; };

  bool compressible[kMaxSegments + 1] = {};
  bool allCompressible = true;
  for (size_t i = 0; i < segments; ++i) {
    compressible[i] = entropySaves(in + segBegin(i), segEnd(i) - segBegin(i));
    allCompressible &= compressible[i];
  }
  if (!allCompressible) {
    const size_t history = std::min(historyLen, kWindow);
    uint32_t covered[kMaxSegments + 1] = {};
    thread_local RepeatProbe probe;
    probe.run(in - history, 0, history, history + len, compressible, covered);
    covered[segments - 1] += covered[segments];  // the tail that joined the last segment
    for (size_t i = 0; i < segments; ++i) {
      // A repeat of 1/128 of the segment or more: let deflate see it.
      compressible[i] |= size_t{covered[i]} * 128 >= segEnd(i) - segBegin(i);
    }
  }

  size_t n = 0;
  for (size_t i = 0; i < segments; ++i) {
    if (n > 0 && out[n - 1].deflate == compressible[i]) {
      out[n - 1].end = static_cast<uint32_t>(segEnd(i));
    } else {
      out[n++] = {static_cast<uint32_t>(segBegin(i)), static_cast<uint32_t>(segEnd(i)),
                  compressible[i]};
    }
  }
  return n;
}

void appendStored(const uint8_t* in, size_t n, bool final, std::vector<uint8_t>& out,
                  size_t& outLen) {
  const size_t pieces = std::max<size_t>(1, (n + kStoredMax - 1) / kStoredMax);
  if (out.size() < outLen + n + 5 * pieces) out.resize(outLen + n + 5 * pieces);
  uint8_t* o = out.data() + outLen;
  size_t left = n;
  do {
    const size_t take = std::min(left, kStoredMax);
    left -= take;
    // Byte aligned already: the 3 header bits (BFINAL, BTYPE 00) and the
    // padding after them make up one byte.
    *o++ = final && left == 0 ? 1 : 0;
    *o++ = static_cast<uint8_t>(take);
    *o++ = static_cast<uint8_t>(take >> 8);
    *o++ = static_cast<uint8_t>(~take);
    *o++ = static_cast<uint8_t>(~take >> 8);
    std::memcpy(o, in, take);
    o += take;
    in += take;
  } while (left > 0);
  outLen = static_cast<size_t>(o - out.data());
}

void BlockCoder::deflateStretch(const uint8_t* in, const Stretch& s, size_t historyLen, bool finish,
                                std::vector<uint8_t>& out, size_t& outLen) {
  // Each pool thread codes its blocks with one coder, so a stretch must come
  // out as from a fresh stream. deflateReset does not do that everywhere: it
  // leaves the window's bytes past the new input's end, and zlib-ng's match
  // search reads them to choose between equally long matches at the end of
  // the input. A new stream (on the same buffers) zeroes them first.
  if (dirty_) {
    deflateEnd(&z_);
    open();
  }
  dirty_ = true;
  const size_t dict = std::min(kWindow, historyLen + s.begin);
  if (dict) deflateSetDictionary(&z_, in + s.begin - dict, static_cast<uInt>(dict));
  const size_t n = s.end - s.begin;
  // Room for the worst case plus the sync marker; grown if zlib ever wants more.
  const size_t want = outLen + deflateBound(&z_, n) + 64;
  if (out.size() < want) out.resize(want);
  const int flush = finish ? Z_FINISH : Z_SYNC_FLUSH;
  z_.next_in = const_cast<uint8_t*>(in + s.begin);
  z_.avail_in = static_cast<uInt>(n);
  for (;;) {
    z_.next_out = out.data() + outLen;
    z_.avail_out = static_cast<uInt>(out.size() - outLen);
    const int rc = deflate(&z_, flush);
    outLen = out.size() - z_.avail_out;
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out > 0)) break;
    out.resize(out.size() * 2);
  }
}

void BlockCoder::code(const uint8_t* in, size_t len, size_t historyLen, bool last,
                      std::vector<uint8_t>& out, size_t& outLen) {
  outLen = 0;
  Stretch stretches[kMaxStretches];
  const size_t n = plan(in, len, historyLen, stretches);
  for (size_t i = 0; i < n; ++i) {
    const Stretch& s = stretches[i];
    const bool finish = last && i + 1 == n;
    if (s.deflate) {
      deflateStretch(in, s, historyLen, finish, out, outLen);
    } else {
      appendStored(in + s.begin, s.end - s.begin, finish, out, outLen);
    }
  }
}

}  // namespace vlkr
