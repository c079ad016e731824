#include "archive/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <emmintrin.h>
#include <wmmintrin.h>
#endif

namespace vlkr {

namespace {

uint32_t zlibCrc(uint32_t crc, const uint8_t* p, size_t n) {
  // zlib takes the length as uInt: feed it in pieces below 4 GiB.
  while (n > 0) {
    const size_t take = n < (1u << 30) ? n : (1u << 30);
    crc = static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(take)));
    p += take;
    n -= take;
  }
  return crc;
}

#if defined(__x86_64__)

#define VLKR_CLMUL __attribute__((target("pclmul,sse2")))

VLKR_CLMUL inline __m128i load(const uint8_t* q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// x times the two constants of k (low half by low, high by high), plus next.
VLKR_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Folds 64 bytes at a time in four lanes, then one lane of 16 bytes, then a
// Barrett reduction to 32 bits (the folding constants are x^k mod P for the
// bit-reflected polynomial). n >= 64 and a multiple of 16; crc is the raw
// register (not inverted).
VLKR_CLMUL uint32_t foldCrc(uint32_t crc, const uint8_t* p, size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i poly = _mm_set_epi64x(0x1F7011641, 0x1DB710641);  // u' high, P' low
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x1 = fold(x1, k1k2, load(p));
    x2 = fold(x2, k1k2, load(p + 16));
    x3 = fold(x3, k1k2, load(p + 32));
    x4 = fold(x4, k1k2, load(p + 48));
  }
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  for (; n >= 16; p += 16, n -= 16) x1 = fold(x1, k3k4, load(p));

  // 128 to 64 bits, then 64 to 32 (which also appends 32 zero bits).
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x10), _mm_srli_si128(x1, 8));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00),
                     _mm_srli_si128(x1, 4));
  // Barrett reduction.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
  x1 = _mm_xor_si128(x1, t);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x1, 4)));
}

bool haveClmul() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return yes;
}

#endif

}  // namespace

uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t n) {
#if defined(__x86_64__)
  if (n >= 64 && haveClmul()) {
    const size_t bulk = n & ~size_t{15};
    crc = ~foldCrc(~crc, data, bulk);
    data += bulk;
    n -= bulk;
  }
#endif
  return zlibCrc(crc, data, n);
}

}  // namespace vlkr
