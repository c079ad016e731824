// The archive's output writer: the file holds exactly the bytes put, in
// order, whatever the sizes of the puts and however many chunks are in
// flight; the digest is that of the file (sha256sum's); the first failure is
// kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "archive/write_behind.h"
#include "archive_test_support.h"
#include "common/fd.h"

namespace {

using namespace archive_test;  // the ZIP reader and the shared test helpers
using vlkr::WriteBehind;

// Puts data in pieces of uneven sizes, the first of them `first` bytes.
vlkr::Error putInPieces(WriteBehind& w, const std::string& data, size_t first) {
  size_t pos = 0, step = first;
  while (pos < data.size()) {
    const size_t n = std::min(std::max<size_t>(step, 1), data.size() - pos);
    if (vlkr::Error e = w.put(reinterpret_cast<const uint8_t*>(data.data() + pos), n)) return e;
    pos += n;
    step = step * 7 % 300007 + 1;
  }
  return vlkr::Error();
}

TEST(WriteBehind, TheFileHoldsThePutBytesAndItsDigest) {
  constexpr size_t C = WriteBehind::kChunkSize;
  const struct {
    const char* label;
    size_t total;
    size_t first;
  } cases[] = {
      {"nothing", 0, 0},
      {"one byte", 1, 1},
      {"a chunk less one byte", C - 1, 1000},
      {"one chunk in one put", C, C},
      {"one chunk and one byte", C + 1, 7},
      {"more than every chunk in flight", (WriteBehind::kChunks + 3) * C + 5, 3 * C + 1},
      {"flushed early on the way", 2 * WriteBehind::kFlushStep + C / 2, 2 * C + 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir tmp;
    const std::string path = tmp / "out";
    const std::string data = sampleData(c.total, static_cast<uint32_t>(c.total));
    const vlkr::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd.valid());
    std::string digest, again;
    {
      WriteBehind w(fd.get(), path);
      ASSERT_OK(putInPieces(w, data, c.first));
      EXPECT_EQ(w.count(), c.total);
      ASSERT_OK(w.flush());
      digest = w.digestHex();
      again = w.digestHex();
    }
    EXPECT_TRUE(readFile(path) == data);
    EXPECT_EQ(digest, sha256sumOf(path));
    EXPECT_EQ(again, "");  // once only
  }
}

// Output that does not start the file is appended after what is there, and
// has no digest of its own.
TEST(WriteBehind, AfterEarlierBytesAppendsWithoutADigest) {
  ScratchDir tmp;
  const std::string path = tmp / "out";
  archive_test::writeFile(path, "head:");
  const std::string data = sampleData(2 * WriteBehind::kChunkSize + 3);
  const vlkr::FileDescriptor fd(::open(path.c_str(), O_WRONLY));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_END), 5);
  {
    WriteBehind w(fd.get(), path);
    ASSERT_OK(putInPieces(w, data, 11));
    EXPECT_EQ(w.count(), 5 + data.size());
    ASSERT_OK(w.flush());
    EXPECT_EQ(w.digestHex(), "");
  }
  EXPECT_TRUE(readFile(path) == "head:" + data);
}

// A pipe cannot be flushed; the bytes still arrive whole and in order, and
// that is no failure.
TEST(WriteBehind, APipeGetsTheBytesInOrder) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  const std::string data =
      sampleData(2 * WriteBehind::kFlushStep + 3 * WriteBehind::kChunkSize + 17);
  vlkr::Error put, flushed;
  {
    WriteBehind w(p[1], "pipe");
    put = putInPieces(w, data, 4096);
    flushed = w.flush();
  }
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_OK(put);
  EXPECT_OK(flushed);
  EXPECT_TRUE(got == data);
}

// A full device: the failure comes back from a later put or the flush, and
// from every call after it; there is no digest.
TEST(WriteBehind, TheFirstFailureIsKept) {
  const vlkr::FileDescriptor fd(::open("/dev/full", O_WRONLY));
  ASSERT_TRUE(fd.valid());
  {
    WriteBehind w(fd.get(), "/dev/full");
    const std::string data = sampleData((WriteBehind::kChunks + 2) * WriteBehind::kChunkSize);
    vlkr::Error first = putInPieces(w, data, WriteBehind::kChunkSize);
    if (!first) first = w.flush();
    EXPECT_EQ(first.text(), "write /dev/full: No space left on device");
    const uint8_t byte = 1;
    EXPECT_EQ(w.put(&byte, 1).text(), first.text());
    EXPECT_EQ(w.flush().text(), first.text());
    EXPECT_EQ(w.digestHex(), "");
  }
}

}  // namespace
