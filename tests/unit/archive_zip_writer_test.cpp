// The archive writer and its parallel deflate: layout, names, ZIP64
// branches, write failures, and identical bytes whatever the thread count.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/parallel_deflate.h"
#include "archive/write_behind.h"
#include "archive/zip_adders.h"
#include "archive/zip_writer.h"
#include "archive_test_support.h"
#include "common/fd.h"

namespace vlkr {
namespace {

using namespace archive_test;  // the ZIP reader and the shared test helpers

struct Item {
  std::string name;  // ends in "/" for a folder
  std::string data;
};

// Writes items into a fresh archive at path with the given thread count.
Error writeArchive(const std::string& path, const std::vector<Item>& items, unsigned threads) {
  const FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666));
  if (!fd.valid()) return Error::make("open failed");
  ZipWriter zw(fd.get(), path, nullptr, threads);
  for (const Item& it : items) {
    if (!it.name.empty() && it.name.back() == '/') {
      if (Error e = zw.createDir(it.name)) return e;
      continue;
    }
    if (Error e = zw.createFile(it.name)) return e;
    // Uneven write sizes so block edges fall inside writes.
    for (size_t off = 0; off < it.data.size();) {
      const size_t n = std::min<size_t>(it.data.size() - off, 1000 + off % 70000);
      if (Error e = zw.write(it.data.data() + off, n)) return e;
      off += n;
    }
  }
  return zw.finish();
}

// The digest taken while writing is that of the bytes on disk: entry data of
// several blocks, headers, descriptors and the end records, whatever path
// they took through the write buffer.
TEST(ZipWriter, DigestOfTheBytesWritten) {
  ScratchDir tmp;
  const std::string path = tmp / "a.zip";
  const FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666));
  ASSERT_TRUE(fd.valid());
  {
    ZipWriter zw(fd.get(), path, nullptr, 2);
    EXPECT_EQ(zw.sha256Hex(), "");  // not before the archive is finished
    ASSERT_OK(zw.createDir("d/"));
    ASSERT_OK(zw.createFile("d/big"));
    const std::string big = sampleData(3 * ParallelDeflate::kBlockSize + 12345);
    ASSERT_OK(zw.write(big.data(), big.size()));
    ASSERT_OK(zw.createFile("d/small"));
    ASSERT_OK(zw.write("small", 5));
    ASSERT_OK(zw.finish());
    const std::string digest = zw.sha256Hex();
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest, sha256sumOf(path));
  }
  {
    SCOPED_TRACE("an archive that does not start the file has no digest of its own");
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_END) > 0, true);
    ZipWriter zw(fd.get(), path, nullptr, 1);
    ASSERT_OK(zw.finish());
    EXPECT_EQ(zw.sha256Hex(), "");
  }
  {
    SCOPED_TRACE("a failed archive has none");
    const FileDescriptor full(::open("/dev/full", O_RDWR));
    ASSERT_TRUE(full.valid());
    ZipWriter zw(full.get(), "/dev/full", nullptr, 1);
    EXPECT_TRUE(zw.finish());
    EXPECT_EQ(zw.sha256Hex(), "");
  }
}

TEST(ZipWriter, EmptyArchiveIsOnlyTheEndRecord) {
  ScratchDir tmp;
  ASSERT_OK(writeArchive(tmp / "a.zip", {}, 1));
  const std::string bytes = readFile(tmp / "a.zip");
  EXPECT_EQ(bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

// Sizes around the block edges: every stream must inflate back to its input,
// and the archive bytes must not depend on how many threads compressed them.
TEST(ZipWriter, SameBytesForAnyThreadCountAcrossBlockEdges) {
  const size_t B = ParallelDeflate::kBlockSize;
  const std::vector<size_t> sizes = {0, 1, B - 1, B, B + 1, 2 * B, 2 * B + 1, 9 * B + 12345};
  std::vector<Item> items = {{"top/", ""}};
  for (size_t i = 0; i < sizes.size(); ++i)
    items.push_back(
        {"top/f" + std::to_string(sizes[i]), sampleData(sizes[i], static_cast<uint32_t>(i))});
  // Zeros deflate to almost nothing: many blocks finish out of order.
  items.push_back({"top/zeros", std::string(20 * B + 7, '\0')});

  ScratchDir tmp;
  std::string reference;
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const std::string path = tmp / ("t" + std::to_string(threads) + ".zip");
    ASSERT_OK(writeArchive(path, items, threads));
    const std::string bytes = readFile(path);
    if (reference.empty()) {
      reference = bytes;
      const auto z = parseZip(bytes);
      expectWellFormed(z);
      ASSERT_EQ(z.locals.size(), items.size());
      for (size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(z.locals[i].content, items[i].data) << items[i].name;
      expectUnzipAccepts(path);
    } else {
      EXPECT_TRUE(bytes == reference);
    }
  }
}

// A task limit that refuses every new thread: the blocks are compressed on
// the calling thread instead, with the same bytes, and nothing aborts.
TEST(ZipWriter, RefusedThreadsFallBackToTheCallingThread) {
  // Long enough that the output writer wants a thread of its own too.
  const std::vector<Item> items = {{"f", sampleData(6 * vlkr::WriteBehind::kChunkSize + 3)}};
  ScratchDir tmp;
  ASSERT_OK(writeArchive(tmp / "ref.zip", items, 1));
  const std::string result = archive_test::runAsNobody([&]() -> std::string {
    const struct rlimit none = {0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return "setrlimit failed";
    const Error e = writeArchive(tmp / "limited.zip", items, 4);
    return e ? e.text() : "ok";
  });
  EXPECT_EQ(result, "ok");
  EXPECT_TRUE(readFile(tmp / "limited.zip") == readFile(tmp / "ref.zip"));
}

TEST(ZipWriter, EmptyFileHasEmptyStreamAndDescriptor) {
  ScratchDir tmp;
  ASSERT_OK(writeArchive(tmp / "a.zip", {{"empty", ""}}, 2));
  const auto z = readZip(tmp / "a.zip");
  expectWellFormed(z);
  ASSERT_EQ(z.locals.size(), 1u);
  EXPECT_EQ(z.locals[0].contentLen, 0u);
  EXPECT_EQ(z.centrals[0].crc, 0u);
  EXPECT_GT(z.locals[0].dataLen, 0u);  // a final block holding no data
  EXPECT_EQ(z.locals[0].descriptorLen, 16u);
}

TEST(ZipWriter, Utf8FlagFollowsTheNameRule) {
  const struct {
    std::string name;
    bool flag;
  } cases[] = {
      {"repodata/repomd.xml", false},
      {"A-Z_a-z.0-9/", false},
      {"brace}", false},  // 0x7D is the last plain character
      {"tilde~", true},   // 0x7E is not
      {"back\\slash", true},
      {"tab\there", true},
      {"caf\xc3\xa9", true},  // valid UTF-8, non-ASCII
      {"\xe2\x82\xac/", true},
      {"latin1-\xe9", false},   // not UTF-8: bytes as they are, no flag
      {"\xed\xa0\x80", false},  // an encoded surrogate is not valid UTF-8
      {"\xc0\xaf", false},      // overlong
      {"~\xff", false},
  };
  ScratchDir tmp;
  std::vector<Item> items;
  for (const auto& c : cases) {
    EXPECT_EQ(needsUtf8Flag(c.name), c.flag) << c.name;
    items.push_back({c.name, c.name.back() == '/' ? "" : "x"});
  }
  ASSERT_OK(writeArchive(tmp / "a.zip", items, 1));
  const auto z = readZip(tmp / "a.zip");
  expectWellFormed(z);  // checks bit 11 of every record by the rule
  ASSERT_EQ(z.centrals.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(z.centrals[i].name, cases[i].name);  // bytes unchanged
    EXPECT_EQ((z.centrals[i].flags & 0x0800) != 0, cases[i].flag) << cases[i].name;
  }
}

TEST(ZipWriter, NameLongerThan65535BytesIsRefusedAndTheWriterGoesOn) {
  ScratchDir tmp;
  const std::string path = tmp / "a.zip";
  const FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666));
  ASSERT_TRUE(fd.valid());
  ZipWriter zw(fd.get(), path, nullptr, 1);
  ASSERT_OK(zw.createFile("before"));
  ASSERT_OK(zw.write("abc", 3));
  const std::string longest(65535, 'n');
  EXPECT_OK(zw.createDir(longest.substr(0, 65534) + "/"));
  EXPECT_EQ(vlkr_test::errorOf(zw.createFile(longest + "x")).text(),
            "zip: entry name longer than 65535 bytes");
  EXPECT_EQ(vlkr_test::errorOf(zw.createDir(longest + "/")).text(),
            "zip: entry name longer than 65535 bytes");
  EXPECT_EQ(vlkr_test::errorOf(zw.write("x", 1)).text(),
            "zip: no open file entry");  // no entry is open after a refused one
  ASSERT_OK(zw.createFile(longest));
  ASSERT_OK(zw.write("def", 3));
  ASSERT_OK(zw.finish());
  const auto z = readZip(path);
  expectWellFormed(z);
  ASSERT_EQ(z.names().size(), 3u);
  EXPECT_EQ(z.locals[0].content, "abc");
  EXPECT_EQ(z.locals[2].name.size(), 65535u);
  EXPECT_EQ(z.locals[2].content, "def");
  archive_test::expectPythonReads(path, 3);  // unzip itself truncates names this long
}

TEST(ZipWriter, UsageErrors) {
  ScratchDir tmp;
  const std::string path = tmp / "a.zip";
  const FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666));
  ASSERT_TRUE(fd.valid());
  ZipWriter zw(fd.get(), path, nullptr, 1);
  EXPECT_EQ(vlkr_test::errorOf(zw.write("x", 1)).text(),
            "zip: no open file entry");  // nothing created yet
  ASSERT_OK(zw.createDir("d/"));
  EXPECT_EQ(vlkr_test::errorOf(zw.write("x", 1)).text(),
            "zip: no open file entry");  // a folder takes no data
  ASSERT_OK(zw.finish());
  EXPECT_EQ(vlkr_test::errorOf(zw.createFile("late")).text(), "zip: archive already finished");
  EXPECT_EQ(vlkr_test::errorOf(zw.finish()).text(), "zip: archive already finished");
  expectWellFormed(readZip(path));
}

// Entry counts around the 16-bit limit decide the ZIP64 end records.
TEST(ZipWriter, EntryCountAt65535NeedsZip64EndRecords) {
  ScratchDir tmp;
  for (size_t count : {65534u, 65535u}) {
    SCOPED_TRACE(count);
    const std::string path = tmp / ("n" + std::to_string(count) + ".zip");
    const FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666));
    ASSERT_TRUE(fd.valid());
    ZipWriter zw(fd.get(), path);
    for (size_t i = 0; i < count; ++i) {
      std::string name = "e";
      name += std::to_string(i);
      if (i % 2) {
        ASSERT_OK(zw.createDir(name + "/"));
      } else {
        ASSERT_OK(zw.createFile(name));
        ASSERT_OK(zw.write(name.data(), name.size()));
      }
    }
    ASSERT_OK(zw.finish());
    const auto z = readZip(path);
    expectWellFormed(z);  // ZIP64 end records exactly when count >= 65535
    EXPECT_EQ(z.end.hasZip64, count >= 65535);
    EXPECT_EQ(z.centrals.size(), count);
    expectUnzipAccepts(path);
    archive_test::expectPythonReads(path, count);
  }
}

// The writer counts offsets from where the descriptor stands, so a sparse
// prefix puts entries and the central directory past 4 GiB cheaply.
TEST(ZipWriter, OffsetsAtAndPast4GiB) {
  const uint64_t kMax = 0xFFFFFFFFu;
  const struct {
    uint64_t start;
    bool zip64End;
  } cases[] = {
      {kMax - 200, true},  // entries cross the limit; the directory starts past it
      {kMax, true},        // the first entry starts exactly at the limit
      {kMax + 1000, true},
      {kMax - 5000, false},  // everything below the limit: no ZIP64 anywhere
  };
  ScratchDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const std::string path = tmp / "big.zip";
    const FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::lseek(fd.get(), static_cast<off_t>(c.start), SEEK_SET),
              static_cast<off_t>(c.start));
    {
      ZipWriter zw(fd.get(), path, nullptr, 2);
      ASSERT_OK(zw.createDir("d/"));
      ASSERT_OK(zw.createFile("d/a.txt"));
      const std::string a = sampleData(3000, 7);
      ASSERT_OK(zw.write(a.data(), a.size()));
      ASSERT_OK(zw.createFile("d/b.txt"));
      ASSERT_OK(zw.write("bbb", 3));
      ASSERT_OK(zw.finish());
    }
    // Only the archive part is read back; the prefix is a hole of zeros.
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    std::string bytes(static_cast<size_t>(end - static_cast<off_t>(c.start)), '\0');
    ASSERT_EQ(::pread(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(c.start)),
              static_cast<ssize_t>(bytes.size()));
    const auto z = parseZip(bytes, c.start);
    expectWellFormed(z);
    EXPECT_EQ(z.end.hasZip64, c.zip64End);
    ASSERT_EQ(z.locals.size(), 3u);
    EXPECT_EQ(z.locals[0].offset, c.start);
    expectUnzipAccepts(path);
    const std::string check =
        "/usr/bin/python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
        "assert z.testzip() is None; assert z.read(\"d/b.txt\") == b\"bbb\"' " +
        path;
    EXPECT_EQ(archive_test::runShell(check), 0);
    ::unlink(path.c_str());
  }
}

// A file of 0xFFFFFFFF zero bytes (sparse, cheap to deflate) reaches the
// 32-bit size limit: 8-byte sizes in its descriptor, the ZIP64 extra field,
// version 45; the small file after it stays classic.
TEST(ZipWriter, FileSizeReaching4GiBUsesZip64Sizes) {
  ScratchDir tmp;
  const std::string src = tmp / "zeros.bin";
  {
    const FileDescriptor in(::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(in.valid());
    ASSERT_EQ(::ftruncate(in.get(), 0xFFFFFFFFll), 0);
  }
  archive_test::writeFile(tmp / "small.txt", "small");

  const std::string path = tmp / "z.zip";
  const FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666));
  ASSERT_TRUE(fd.valid());
  ZipWriter zw(fd.get(), path);
  ASSERT_OK(addFileToZip(zw, src, ""));
  ASSERT_OK(addFileToZip(zw, tmp / "small.txt", ""));
  ASSERT_OK(zw.finish());

  const auto z = readZip(path);
  expectWellFormed(z);
  ASSERT_EQ(z.locals.size(), 2u);
  EXPECT_EQ(z.locals[0].contentLen, 0xFFFFFFFFu);
  EXPECT_EQ(z.locals[0].descriptorLen, 24u);
  EXPECT_EQ(z.centrals[0].versionNeeded, 45);
  EXPECT_TRUE(z.centrals[0].hasZip64);
  EXPECT_EQ(z.locals[0].versionNeeded,
            20);  // the local header was written before the size was known
  EXPECT_FALSE(z.centrals[1].hasZip64);
  EXPECT_EQ(z.locals[1].content, "small");
  const std::string check =
      "/usr/bin/python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
      "i = z.getinfo(\"zeros.bin\"); assert i.file_size == 0xFFFFFFFF, i.file_size; "
      "assert z.read(\"small.txt\") == b\"small\"' " +
      path;
  EXPECT_EQ(archive_test::runShell(check), 0);
}

// Writes fail on a full device: the failure is sticky, and a small archive
// that fits the buffer first fails when it is finished.
TEST(ZipWriter, FullDeviceFailsAndStaysFailed) {
  {
    const FileDescriptor fd(::open("/dev/full", O_RDWR));
    ASSERT_TRUE(fd.valid());
    ZipWriter zw(fd.get(), "/dev/full", nullptr, 2);
    ASSERT_OK(zw.createFile("small"));
    ASSERT_OK(zw.write("abc", 3));
    const Error e = zw.finish();
    EXPECT_EQ(e.text(), "write /dev/full: No space left on device");
  }
  {
    const FileDescriptor fd(::open("/dev/full", O_RDWR));
    ASSERT_TRUE(fd.valid());
    ZipWriter zw(fd.get(), "/dev/full", nullptr, 2);
    ASSERT_OK(zw.createFile("big"));
    const std::string data = sampleData(3 * ParallelDeflate::kBlockSize);
    Error first;
    // The writer holds some chunks back: the failure surfaces once they are all used.
    constexpr size_t kHeldBack = vlkr::WriteBehind::kChunks * vlkr::WriteBehind::kChunkSize;
    for (size_t put = 0; put < 8 * kHeldBack && !first; put += data.size())
      first = zw.write(data.data(), data.size());
    EXPECT_EQ(first.text(), "write /dev/full: No space left on device");
    EXPECT_EQ(zw.createFile("next").text(), first.text());
    EXPECT_EQ(zw.finish().text(), first.text());
  }
}

}  // namespace
}  // namespace vlkr
