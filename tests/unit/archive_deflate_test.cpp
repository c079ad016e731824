// The per-block choice between stored and deflated stretches, at its edges:
// every stream must inflate back to its input, come out the same at any
// thread count, and no block may come out larger than zlib level 5 makes it
// when it compresses the same block with the same history.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive/crc32.h"
#include "archive/deflate_block.h"
#include "archive/parallel_deflate.h"
#include "archive/zip_adders.h"
#include "archive/zip_writer.h"
#include "archive_test_support.h"
#include "common/fd.h"

using vlkr::BlockCoder;
using vlkr::ParallelDeflate;
using vlkr::Stretch;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t kBlock = ParallelDeflate::kBlockSize;

Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 r(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = r();
    for (size_t k = 0; k < 8 && i + k < n; ++k) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return b;
}

Bytes text(size_t n, uint32_t seed) {
  static const char* words[] = {"package", "repodata", "primary", "x86_64",  "noarch", "el9",
                                "<name>",  "</name>",  "version", "release", "kernel", "libs"};
  std::mt19937 r(seed);
  Bytes b;
  while (b.size() < n) {
    const std::string w = std::string(words[r() % 12]) + (r() % 5 ? " " : "\n");
    b.insert(b.end(), w.begin(), w.end());
  }
  b.resize(n);
  return b;
}

// Random-looking bytes that repeat: tokens drawn evenly from a small random
// vocabulary, so the byte statistics stay flat and only matches can shrink them.
Bytes tokens(size_t n, uint32_t seed) {
  std::mt19937 r(seed);
  std::vector<Bytes> vocab;
  vocab.reserve(400);
  for (int i = 0; i < 400; ++i) vocab.push_back(randomBytes(8 + r() % 8, seed * 1000 + i));
  Bytes b;
  while (b.size() < n) {
    const Bytes& t = vocab[r() % vocab.size()];
    b.insert(b.end(), t.begin(), t.end());
  }
  b.resize(n);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes repeat(const Bytes& b, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.data() + from, b.data() + from + n);
}

// What zlib level 5 makes of one block with the same history and flush.
size_t zlibBlockSize(const uint8_t* in, size_t len, size_t historyLen, bool last) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 5, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const size_t dict = std::min(historyLen, BlockCoder::kWindow);
  if (dict) deflateSetDictionary(&z, in - dict, static_cast<uInt>(dict));
  Bytes out(deflateBound(&z, len) + 64);
  z.next_in = const_cast<uint8_t*>(in);
  z.avail_in = static_cast<uInt>(len);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH), last ? Z_STREAM_END : Z_OK);
  const size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

// The whole stream must inflate to exactly the input and end where it ends.
Bytes inflateAll(const Bytes& stream, bool* endedExactly) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  Bytes out, buf(1 << 16);
  z.next_in = const_cast<uint8_t*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  int rc;
  do {
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf.begin(), buf.end() - z.avail_out);
  } while (rc == Z_OK);
  *endedExactly = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

class StringSink : public vlkr::DeflateSink {
 public:
  vlkr::Error put(const uint8_t* data, size_t n) override {
    bytes.insert(bytes.end(), data, data + n);
    return vlkr::Error();
  }
  Bytes bytes;
};

Bytes deflateStream(const Bytes& in, unsigned threads, uint32_t* crc) {
  StringSink sink;
  ParallelDeflate d(sink, threads);
  // Uneven writes, as reads of a file may come.
  size_t pos = 0, step = 1000;
  while (pos < in.size()) {
    const size_t n = std::min(step, in.size() - pos);
    EXPECT_OK(d.write(in.data() + pos, n));
    pos += n;
    step = step * 7 % 300007 + 1;
  }
  EXPECT_OK(d.finish());
  EXPECT_OK(d.flush());
  EXPECT_EQ(d.bytesIn(), in.size());
  EXPECT_EQ(d.bytesOut(), sink.bytes.size());
  *crc = d.crc();
  return sink.bytes;
}

// The block's stretches as "S" (stored) / "D" (deflated) with their bounds in
// KiB, e.g. "S0-120 D120-128".
std::string planText(const Bytes& in, size_t from, size_t len) {
  Stretch s[BlockCoder::kMaxStretches];
  const size_t n = BlockCoder::plan(in.data() + from, len, from, s);
  std::string t;
  for (size_t i = 0; i < n; ++i) {
    if (i) t += " ";
    t += s[i].deflate ? 'D' : 'S';
    t += std::to_string(s[i].begin / 1024);
    t += '-';
    t += std::to_string((s[i].end + 1023) / 1024);
  }
  return t;
}

struct Case {
  const char* name;
  std::function<Bytes()> make;
  // Expected plan of each full or last block, in order; empty: not checked.
  std::vector<std::string> plans;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"empty", [] { return Bytes(); }, {"D0-0"}},
      {"one byte", [] { return Bytes{0x42}; }, {"D0-1"}},
      {"tiny random", [] { return randomBytes(700, 1); }, {"D0-1"}},
      {"small random file", [] { return randomBytes(5000, 2); }, {"S0-5"}},
      {"small text file", [] { return text(5000, 3); }, {"D0-5"}},
      {"all zero",
       [] { return Bytes(3 * kBlock + 17, 0); },
       {"D0-128", "D0-128", "D0-128", "D0-1"}},
      {"text", [] { return text(2 * kBlock + 5000, 4); }, {"D0-128", "D0-128", "D0-5"}},
      {"random", [] { return randomBytes(2 * kBlock + 9000, 5); }, {"S0-128", "S0-128", "S0-9"}},
      {"exactly one random block", [] { return randomBytes(kBlock, 6); }, {"S0-128"}},
      {"one random block and a byte",
       [] { return randomBytes(kBlock + 1, 7); },
       {"S0-128", "D0-1"}},
      // The compressible part is found inside the block, not averaged away.
      {"random with a text tail",
       [] {
         return cat({randomBytes(kBlock - 6000, 8), text(6000, 9)});
       },
       {"S0-120 D120-128"}},
      {"random with a short zero tail",
       [] {
         return cat({randomBytes(kBlock - 1000, 10), Bytes(1000, 0)});
       },
       {"S0-120 D120-128"}},
      // An RPM: a compressible header, then an already compressed payload.
      {"text head, random payload",
       [] {
         return cat({text(20000, 11), randomBytes(kBlock + 50000, 12)});
       },
       {"D0-24 S24-128", "S0-69"}},
      // Flat byte statistics, yet deflate shrinks them: only matches tell.
      {"random chunk repeated",
       [] { return repeat(randomBytes(16384, 13), 8); },
       {"S0-16 D16-128"}},
      {"tokens of a random vocabulary", [] { return tokens(kBlock, 14); }, {"D0-128"}},
      // Too far apart for deflate's 32 KiB window: nothing to gain.
      {"random chunk repeated out of reach",
       [] { return slice(repeat(randomBytes(40000, 21), 4), 0, kBlock); },
       {"S0-128"}},
      // Barely compressible, like the deflate streams inside images: one
      // byte in 64 is a zero, a bias deflate gains 0.3% on (stored would
      // lose) and that random data never shows.
      {"random with a slight bias",
       [] {
         Bytes b = randomBytes(kBlock, 25);
         for (uint8_t& c : b)
           if (c < 4) c = 0;
         return b;
       },
       {"D0-128"}},
      // No repeats worth a match, but a skewed histogram: only the byte
      // statistics tell.
      {"random letters of a 16-letter alphabet",
       [] {
         Bytes b = randomBytes(kBlock, 22);
         for (uint8_t& c : b) c = static_cast<uint8_t>('a' + (c & 15));
         return b;
       },
       {"D0-128"}},
      // The next block opens with a copy of the last 20 KiB of this one: its
      // history must reach back across the block edge.
      {"repeat across the block edge",
       [] {
         const Bytes a = randomBytes(kBlock, 15);
         return cat({a, slice(a, kBlock - 20000, 20000), randomBytes(30000, 16)});
       },
       {"S0-128", "D0-24 S24-49"}},
      // A stored stretch between two deflated ones; the second repeats the
      // stored bytes and needs them as its dictionary.
      {"text, random, its copy",
       [] {
         const Bytes r = randomBytes(24576, 17);
         return cat({text(16384, 18), r, r, text(kBlock - 16384 - size_t{2} * 24576, 19)});
       },
       {"D0-16 S16-40 D40-128"}},
  };
  return all;
}

}  // namespace

TEST(DeflateBlock, ChoiceAtTheEdges) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Bytes in = c.make();
    const size_t blocks = in.empty() ? 1 : (in.size() + kBlock - 1) / kBlock;
    ASSERT_EQ(c.plans.size(), blocks);
    for (size_t k = 0; k < blocks; ++k) {
      const size_t from = k * kBlock, len = std::min(kBlock, in.size() - from);
      EXPECT_EQ(planText(in, from, len), c.plans[k]) << "block " << k;
    }
  }
}

TEST(DeflateBlock, NoBlockLargerThanLevel5) {
  BlockCoder coder;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Bytes in = c.make();
    const size_t blocks = in.empty() ? 1 : (in.size() + kBlock - 1) / kBlock;
    for (size_t k = 0; k < blocks; ++k) {
      const size_t from = k * kBlock, len = std::min(kBlock, in.size() - from);
      const bool last = k + 1 == blocks;
      Bytes out;
      size_t outLen = 0;
      coder.code(in.data() + from, len, from, last, out, outLen);
      EXPECT_LE(outLen, zlibBlockSize(in.data() + from, len, from, last)) << "block " << k;
    }
  }
}

TEST(DeflateBlock, StreamsInflateToTheInputAtAnyThreadCount) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Bytes in = c.make();
    uint32_t crc1 = 0;
    const Bytes one = deflateStream(in, 1, &crc1);
    bool exact = false;
    EXPECT_TRUE(inflateAll(one, &exact) == in);
    EXPECT_TRUE(exact) << "the stream must end with its final block";
    EXPECT_EQ(crc1, crc32(0L, in.data(), static_cast<uInt>(in.size())));
    for (unsigned threads : {2u, 3u}) {
      uint32_t crc = 0;
      EXPECT_TRUE(deflateStream(in, threads, &crc) == one) << threads << " threads";
      EXPECT_EQ(crc, crc1);
    }
  }
}

// One block as the pool hands it to a coder: its bytes, how much input
// precedes it, and whether it ends the stream.
struct BlockJob {
  std::string name;
  Bytes in;  // the history, then the block
  size_t historyLen;
  bool last;
};

Bytes codeBlock(BlockCoder& coder, const BlockJob& b) {
  Bytes out;
  size_t outLen = 0;
  coder.code(b.in.data() + b.historyLen, b.in.size() - b.historyLen, b.historyLen, b.last, out,
             outLen);
  out.resize(outLen);
  return out;
}

// Every block of the edge cases; two text blocks that a coder reused after
// deflateReset once coded differently under zlib-ng; and a pair made to show
// what a coder might carry over: the second block ends with a string seen
// twice before, the nearer copy followed by other bytes, the farther one by
// the first block's bytes just past where the second ends. A coder that still
// held those bytes would take the farther copy; a fresh one takes the nearer.
std::vector<BlockJob> blockJobs() {
  std::vector<BlockJob> jobs;
  for (const Case& c : cases()) {
    const Bytes in = c.make();
    const size_t blocks = in.empty() ? 1 : (in.size() + kBlock - 1) / kBlock;
    for (size_t k = 0; k < blocks; ++k) {
      const size_t from = k * kBlock, len = std::min(kBlock, in.size() - from);
      const size_t history = std::min(from, BlockCoder::kWindow);
      jobs.push_back({std::string(c.name) + " #" + std::to_string(k),
                      slice(in, from - history, history + len), history, k + 1 == blocks});
    }
  }
  jobs.push_back({"text of 3000 bytes", text(3000, 1), 0, false});
  jobs.push_back({"text of 1000 bytes", text(1000, 1), 0, false});
  const Bytes before = text(4096, 30);
  const size_t end = 600;
  const Bytes x = randomBytes(16, 31);
  Bytes other = randomBytes(16, 32);
  other[0] = static_cast<uint8_t>(before[end] ^ 0x80);  // neither what followed nor zero
  Bytes after = cat({randomBytes(100, 33), x, slice(before, end, 16), randomBytes(100, 34), x,
                     other, randomBytes(200, 35)});
  after.resize(end - x.size());
  after = cat({after, x});
  jobs.push_back({"text before the crafted block", before, 0, false});
  jobs.push_back({"crafted block", after, 0, false});
  return jobs;
}

// Each pool thread keeps one coder for every block it takes, so a block must
// come out of a used coder exactly as out of a fresh one, or the archive would
// depend on which thread took which block. Every block after every other, on
// one thread.
TEST(DeflateBlock, UsedCoderCodesEveryBlockAsAFreshOne) {
  const std::vector<BlockJob> jobs = blockJobs();
  std::vector<Bytes> fresh;
  for (const BlockJob& b : jobs) {
    BlockCoder coder;
    fresh.push_back(codeBlock(coder, b));
  }
  BlockCoder coder;
  for (const BlockJob& a : jobs) {
    for (size_t b = 0; b < jobs.size(); ++b) {
      codeBlock(coder, a);
      EXPECT_TRUE(codeBlock(coder, jobs[b]) == fresh[b])
          << jobs[b].name << " coded after " << a.name;
    }
  }
}

// Stored blocks hold at most 65535 bytes: a stretch of exactly that many is
// one block, one byte more makes two; only the last of a final stretch
// carries the final bit.
TEST(DeflateBlock, StoredBlockLimits) {
  const Bytes in = randomBytes(size_t{65536} * 2, 20);
  for (size_t n : {size_t{1}, size_t{65535}, size_t{65536}, size_t{131070}, size_t{131071}}) {
    for (bool final : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (final ? " final" : ""));
      Bytes out;
      size_t outLen = 0;
      vlkr::appendStored(in.data(), n, final, out, outLen);
      const size_t pieces = (n + 65534) / 65535;
      ASSERT_EQ(outLen, n + 5 * pieces);
      for (size_t i = 0, at = 0; i < pieces; ++i) {
        const size_t len = std::min<size_t>(65535, n - i * 65535);
        EXPECT_EQ(out[at], final && i + 1 == pieces ? 1 : 0);
        EXPECT_EQ(out[at + 1] | out[at + 2] << 8, static_cast<int>(len));
        EXPECT_EQ(out[at + 3] | out[at + 4] << 8, static_cast<int>(~len & 0xFFFF));
        at += 5 + len;
      }
      if (final) {
        out.resize(outLen);
        bool exact = false;
        EXPECT_TRUE(inflateAll(out, &exact) == slice(in, 0, n));
        EXPECT_TRUE(exact);
      }
    }
  }
}

// The edge cases as files of one folder, through the real adder path: the
// structure reader, unzip -t and Python's zipfile all read the stored and
// mixed streams back, CRCs included.
TEST(DeflateBlock, ArchiveOfTheEdgeCasesReadsBackEverywhere) {
  vlkr_test::ScratchDir tmp;
  archive_test::makeDir(tmp / "edges");
  for (size_t i = 0; i < cases().size(); ++i) {
    const Bytes b = cases()[i].make();
    archive_test::writeFile(tmp / ("edges/f" + std::to_string(i)), std::string(b.begin(), b.end()));
  }
  const std::string path = tmp / "a.zip";
  const vlkr::FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666));
  ASSERT_TRUE(fd.valid());
  vlkr::ZipWriter zw(fd.get(), path, nullptr, 2);
  ASSERT_OK(vlkr::addDirToZip(zw, tmp / "edges", tmp.path()));
  ASSERT_OK(zw.finish());

  const auto z = archive_test::readZip(path);
  archive_test::expectWellFormed(z);
  EXPECT_EQ(z.locals.size(), cases().size() + 1);
  archive_test::expectUnzipAccepts(path);
  archive_test::expectPythonMatchesSources(path, tmp.path());
}

// A build against another zlib (the compatibility builds) must load that one:
// its header and its library agree, and VLKR_EXPECT_ZLIB (when set and not
// empty) names it, as "zlib 1.2.13" or "zlib-ng 2.2.2" (which, built to
// stand in for zlib, reports a zlib version of its own making).
TEST(ZlibTest, LoadsTheZlibItWasBuiltAgainst) {
#ifdef ZLIBNG_VERSION
  const std::string builtAgainst = "zlib-ng " ZLIBNG_VERSION;
#else
  const std::string builtAgainst = "zlib " ZLIB_VERSION;
#endif
  std::printf("zlib %s loaded, built against %s (zlib %s)\n", zlibVersion(), builtAgainst.c_str(),
              ZLIB_VERSION);
  EXPECT_STREQ(zlibVersion(), ZLIB_VERSION);
  const char* want = std::getenv("VLKR_EXPECT_ZLIB");
  if (want != nullptr && *want != '\0') {
    EXPECT_EQ(builtAgainst, want);
  }
}

// The folded CRC against zlib's: every length around the 16- and 64-byte
// steps of the folding, at every alignment, continuing from arbitrary values.
TEST(Crc32, AgreesWithZlib) {
  const Bytes b = randomBytes(300000, 23);
  std::mt19937 r(24);
  for (size_t n = 0; n <= 300; ++n) {
    for (size_t off = 0; off < 16; ++off) {
      const uint32_t seed = r();
      ASSERT_EQ(vlkr::crc32Update(seed, b.data() + off, n),
                crc32(seed, b.data() + off, static_cast<uInt>(n)))
          << n << " bytes at " << off;
    }
  }
  EXPECT_EQ(vlkr::crc32Update(0, b.data() + 3, b.size() - 3),
            crc32(0, b.data() + 3, static_cast<uInt>(b.size() - 3)));
  const Bytes zeros(100000, 0);
  EXPECT_EQ(vlkr::crc32Update(0, zeros.data(), zeros.size()),
            crc32(0, zeros.data(), static_cast<uInt>(zeros.size())));
}
