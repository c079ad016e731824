// Test support for the archive tests: a ZIP structure reader that walks an
// archive record by record and checks the fixed fields of each, and the
// independent readers (unzip -t, Python's zipfile). The general helpers of
// test_support.h are named here too, as the archive tests use them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace archive_test {

using namespace vlkr_test;  // the shared helpers, by their own names

// ---- independent readers -------------------------------------------------

inline void expectUnzipAccepts(const std::string& zipPath) {
  // unzip exits with 1 even for mere warnings, so comparing with 0 refuses an archive that it can
  // read but complains about.
  EXPECT_EQ(runShell("unzip -tqq '" + zipPath + "' >/dev/null"), 0) << "unzip -t " << zipPath;
}

// Python's zipfile must read every entry (CRC checked) and find each file's
// content equal to sourceBase + "/" + (entry name less stripPrefix); folder
// entries must be folders there.
inline void expectPythonMatchesSources(const std::string& zipPath, const std::string& sourceBase,
                                       const std::string& stripPrefix = "") {
  const std::string path = VLKR_TESTS_DIR "/unit/zip_matches_sources.py";
  EXPECT_EQ(runShell("/usr/bin/python3 " + path + " '" + zipPath + "' '" + sourceBase + "' '" +
                     stripPrefix + "'"),
            0)
      << "python zipfile check of " << zipPath;
}

// Python's zipfile must read the archive, check every CRC, and count entries.
inline void expectPythonReads(const std::string& zipPath, size_t entries) {
  // testzip() returns the name of the first entry with a bad CRC, or None when all are good.
  // infolist() lists folder entries too, so entries must count them.
  EXPECT_EQ(runShell("/usr/bin/python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                     "assert z.testzip() is None; assert len(z.infolist()) == int(sys.argv[2])' '" +
                     zipPath + "' " + std::to_string(entries)),
            0)
      << "python zipfile check of " << zipPath;
}

// ---- the ZIP structure reader --------------------------------------------

struct LocalRecord {
  // Counted from the start of the file, with the base given to parseZip included, so it can be
  // compared with the offset in the central directory.
  uint64_t offset = 0;
  uint16_t versionNeeded = 0, flags = 0, method = 0, modTime = 0, modDate = 0;
  uint32_t crc = 0, compressed32 = 0, uncompressed32 = 0;
  std::string name;
  uint16_t extraLen = 0;
  // Found by inflating the data; content is kept for entries up to 64 MiB.
  uint64_t dataLen = 0, contentLen = 0;
  uint32_t contentCrc = 0;
  std::string content;
  bool hasDescriptor = false;
  size_t descriptorLen = 0;
  // As read from the descriptor. expectWellFormed holds them against dataLen, contentLen and
  // contentCrc, which come from the inflated data.
  uint32_t descSig = 0, descCrc = 0;
  uint64_t descCompressed = 0, descUncompressed = 0;
};

// The 32-bit fields stay as they were read, beside the resolved 64-bit values, so that a check can
// see both the 0xFFFFFFFF marker and the real number.
struct CentralRecord {
  uint16_t madeBy = 0, versionNeeded = 0, flags = 0, method = 0, modTime = 0, modDate = 0;
  uint32_t crc = 0, compressed32 = 0, uncompressed32 = 0;
  uint16_t commentLen = 0, diskStart = 0, internalAttr = 0;
  uint32_t externalAttr = 0, offset32 = 0;
  std::string name, extra;
  // From the ZIP64 extra field when present, else from the 32-bit fields.
  bool hasZip64 = false;
  uint64_t compressed = 0, uncompressed = 0, offset = 0;
};

// The z64 fields come from the ZIP64 end record, the loc fields from its locator and the
// unprefixed ones from the plain end record. cdStart, cdEnd and z64RecordOffset are positions the
// parser reached itself, against which the stored ones are checked.
struct EndRecords {
  bool hasZip64 = false;
  uint64_t z64RecordSize = 0, z64Entries = 0, z64EntriesDisk = 0, z64Size = 0, z64Offset = 0;
  uint16_t z64MadeBy = 0, z64Needed = 0;
  uint32_t z64Disk = 0, z64CdDisk = 0, locDisk = 0, locDisks = 0;
  uint64_t locOffset = 0, z64RecordOffset = 0;
  uint16_t disk = 0, cdDisk = 0, entriesDisk = 0, entries = 0, commentLen = 0;
  uint32_t cdSize = 0, cdOffset = 0;
  uint64_t cdStart = 0, cdEnd = 0;
};

// After an error the records read so far stay in place, so check error before relying on the rest.
struct ParsedZip {
  std::vector<LocalRecord> locals;
  std::vector<CentralRecord> centrals;
  EndRecords end;
  std::string error;  // empty when the whole archive was read

  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto& c : centrals) n.push_back(c.name);
    return n;
  }
  // Gives the first match when a name occurs twice, and nullptr when there is none. The pointer
  // goes into locals and lasts only as long as that vector is left unchanged.
  const LocalRecord* local(const std::string& name) const {
    for (const auto& l : locals)
      if (l.name == name) return &l;
    return nullptr;
  }
};

// A little-endian cursor over a string it does not own: the string must outlive the reader. Apart
// from peek32, the reads check no bounds, so callers ask has() first.
class ByteReader {
 public:
  ByteReader(const std::string& b, uint64_t base) : b_(b), base_(base) {}
  bool has(size_t n) const { return pos_ + n <= b_.size(); }
  // The lowest byte comes first: 50 4B 03 04 gives 0x04034b50. Going through uint8_t keeps a byte
  // of 0x80 or more from being sign-extended over the higher bits.
  uint64_t le(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
      v |= static_cast<uint64_t>(static_cast<uint8_t>(b_[pos_ + i])) << (8 * i);
    pos_ += n;
    return v;
  }
  uint16_t u16() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64() { return le(8); }
  // Reads through a copy, so the position stays. The 0 for fewer than four bytes left matches no
  // record signature, which ends the parser's loops at the end of the input.
  uint32_t peek32() const {
    if (!has(4)) return 0;
    ByteReader r = *this;
    return r.u32();
  }
  std::string take(size_t n) {
    std::string s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  size_t pos() const { return pos_; }
  uint64_t fileOffset() const { return base_ + pos_; }
  void skip(size_t n) { pos_ += n; }
  const std::string& bytes() const { return b_; }

 private:
  const std::string& b_;
  uint64_t base_;
  size_t pos_ = 0;
};

// Inflates the raw deflate stream at r's position; advances past it.
inline bool inflateEntry(ByteReader& r, LocalRecord& l) {
  z_stream z{};
  // Negative window bits mean raw deflate with no zlib header or trailer, which is how ZIP stores
  // it.
  if (inflateInit2(&z, -15) != Z_OK) return false;
  const std::string& b = r.bytes();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data() + r.pos()));
  // Offers all that remains, as the compressed size is not known beforehand; inflate stops by
  // itself at the end of the stream.
  z.avail_in = static_cast<uInt>(b.size() - r.pos());
  // One 64 KiB buffer is shared by all calls, so entries must not be inflated from two threads at
  // once.
  static std::vector<unsigned char> out(1 << 16);
  uLong crc = crc32(0L, nullptr, 0);
  int rc;
  do {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = out.size() - z.avail_out;
    crc = crc32(crc, out.data(), static_cast<uInt>(got));
    // Only the kept content is capped. The length and the CRC run on over the whole entry, so big
    // entries are still checked without being held in memory.
    if (l.content.size() + got <= (64u << 20))
      l.content.append(reinterpret_cast<char*>(out.data()), got);
    l.contentLen += got;
  } while (rc == Z_OK);
  // What was offered less what was left over: with 100 bytes offered and 70 unread, the stream
  // took 30.
  const uint64_t used = (b.size() - r.pos()) - z.avail_in;
  inflateEnd(&z);
  // Cut-off or damaged data ends the loop with another code. The reader has not moved then, and
  // dataLen and contentCrc are still unset.
  if (rc != Z_STREAM_END) return false;
  l.dataLen = used;
  l.contentCrc = static_cast<uint32_t>(crc);
  r.skip(used);
  return true;
}

// Reads an archive whose first byte lies at file offset base.
inline ParsedZip parseZip(const std::string& bytes, uint64_t base = 0) {
  ParsedZip z;
  ByteReader r(bytes, base);
  while (r.peek32() == 0x04034b50) {
    LocalRecord l;
    l.offset = r.fileOffset();
    // The comma sets the error first and then returns z. One check for the 30 fixed bytes covers
    // all the reads up to the two lengths.
    if (!r.has(30)) return z.error = "short local header", z;
    r.u32();
    // Commas between expressions run left to right, so the reads follow the byte order of the
    // header. As arguments of one call they would have no fixed order.
    l.versionNeeded = r.u16(), l.flags = r.u16(), l.method = r.u16();
    l.modTime = r.u16(), l.modDate = r.u16();
    l.crc = r.u32(), l.compressed32 = r.u32(), l.uncompressed32 = r.u32();
    const uint16_t nameLen = r.u16();
    l.extraLen = r.u16();
    if (!r.has(nameLen + l.extraLen)) return z.error = "short name", z;
    l.name = r.take(nameLen);
    r.skip(l.extraLen);
    // Only deflated data is walked over. Any other method is taken to have no data, as with folder
    // entries; if bytes did follow, the next signature would not match.
    if (l.method == 8 && !inflateEntry(r, l)) return z.error = "bad deflate data in " + l.name, z;
    if (l.flags & 0x0008) {
      l.hasDescriptor = true;
      // The descriptor does not tell its own width, so it is derived from the sizes found: 4+4+8+8
      // = 24 bytes if either reaches 0xFFFFFFFF, else 4+4+4+4 = 16.
      const bool wide = l.dataLen >= 0xFFFFFFFFu || l.contentLen >= 0xFFFFFFFFu;
      l.descriptorLen = wide ? 24 : 16;
      if (!r.has(l.descriptorLen)) return z.error = "short descriptor", z;
      l.descSig = r.u32(), l.descCrc = r.u32();
      l.descCompressed = wide ? r.u64() : r.u32();
      l.descUncompressed = wide ? r.u64() : r.u32();
    }
    z.locals.push_back(std::move(l));
  }
  // The directory is taken to start where the local signatures stop, not where the end record
  // says, so the two can be compared later.
  z.end.cdStart = r.fileOffset();
  while (r.peek32() == 0x02014b50) {
    CentralRecord c;
    if (!r.has(46)) return z.error = "short central header", z;
    r.u32();
    c.madeBy = r.u16(), c.versionNeeded = r.u16(), c.flags = r.u16(), c.method = r.u16();
    c.modTime = r.u16(), c.modDate = r.u16();
    c.crc = r.u32(), c.compressed32 = r.u32(), c.uncompressed32 = r.u32();
    const uint16_t nameLen = r.u16(), extraLen = r.u16();
    c.commentLen = r.u16(), c.diskStart = r.u16(), c.internalAttr = r.u16();
    c.externalAttr = r.u32(), c.offset32 = r.u32();
    if (!r.has(nameLen + extraLen + c.commentLen)) return z.error = "short central name", z;
    c.name = r.take(nameLen);
    c.extra = r.take(extraLen);
    r.skip(c.commentLen);
    c.compressed = c.compressed32, c.uncompressed = c.uncompressed32, c.offset = c.offset32;
    // 28 is a 2-byte id, a 2-byte length of 24 and three 8-byte values. An extra field of any
    // other size leaves hasZip64 false and the 32-bit values in force.
    if (c.extra.size() == 28) {
      ByteReader e(c.extra, 0);
      if (e.u16() == 1 && e.u16() == 24) {
        c.hasZip64 = true;
        // The uncompressed size comes first here, the reverse of the order in the fixed header.
        c.uncompressed = e.u64(), c.compressed = e.u64(), c.offset = e.u64();
      }
    }
    z.centrals.push_back(std::move(c));
  }
  z.end.cdEnd = r.fileOffset();
  if (r.peek32() == 0x06064b50) {
    z.end.hasZip64 = true;
    z.end.z64RecordOffset = r.fileOffset();
    // The ZIP64 end record takes 56 bytes and the locator right behind it 20.
    if (!r.has(56 + 20)) return z.error = "short zip64 end records", z;
    r.u32();
    z.end.z64RecordSize = r.u64();
    z.end.z64MadeBy = r.u16(), z.end.z64Needed = r.u16();
    z.end.z64Disk = r.u32(), z.end.z64CdDisk = r.u32();
    z.end.z64EntriesDisk = r.u64(), z.end.z64Entries = r.u64();
    z.end.z64Size = r.u64(), z.end.z64Offset = r.u64();
    if (r.u32() != 0x07064b50) return z.error = "no zip64 locator", z;
    z.end.locDisk = r.u32();
    z.end.locOffset = r.u64();
    z.end.locDisks = r.u32();
  }
  if (r.peek32() != 0x06054b50 || !r.has(22)) return z.error = "no end record", z;
  r.u32();
  z.end.disk = r.u16(), z.end.cdDisk = r.u16();
  z.end.entriesDisk = r.u16(), z.end.entries = r.u16();
  z.end.cdSize = r.u32(), z.end.cdOffset = r.u32();
  z.end.commentLen = r.u16();
  // Only the fixed 22 bytes are read, so an archive comment also ends up as this error.
  if (r.pos() != bytes.size()) z.error = "bytes after the end record";
  return z;
}

// Tells whether the name's UTF-8 flag must be set: it needs a character outside the plain set, and
// the whole name must be valid UTF-8. "a.rpm" gives false, the bytes C3 A9 give true, and a lone
// FF gives false.
inline bool utf8FlagExpected(const std::string& name) {
  bool special = false;
  // The plain set ends at 0x7D, so a tilde (0x7E) counts as special, as do control characters and
  // the backslash.
  for (unsigned char ch : name) special |= ch < 0x20 || ch > 0x7D || ch == 0x5C;
  if (!special) return false;
  // Independent validity check through iconv-free decoding.
  size_t i = 0;
  while (i < name.size()) {
    const unsigned char c = name[i];
    // C0 and C1 could only begin overlong forms, and F5 and above would pass 0x10FFFF; these and
    // stray continuation bytes get length 0.
    int len = c < 0x80                   ? 1
              : (c >= 0xC2 && c <= 0xDF) ? 2
              : (c >= 0xE0 && c <= 0xEF) ? 3
              : (c >= 0xF0 && c <= 0xF4) ? 4
                                         : 0;
    if (len == 0 || i + len > name.size()) return false;
    // The shift leaves the payload bits of the lead byte. For E2 82 AC the mask is 0x0F, giving 2,
    // then 0x82, then 0x20AC.
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      const unsigned char cc = name[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point for each length, indexed by the length. E0 80 80 decodes to 0, below
    // 0x800, and is refused as overlong; ED A0 80 gives the surrogate 0xD800 and is refused too.
    static const uint32_t mins[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < mins[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Checks every field of every record against the layout the archives must
// have, and that the central directory agrees with what precedes it.
inline void expectWellFormed(const ParsedZip& z) {
  ASSERT_EQ(z.error, "");
  // Must stop here on a mismatch, since the loop uses one index for both vectors. It also means
  // that the directory lists entries in the order they were written.
  ASSERT_EQ(z.locals.size(), z.centrals.size());
  const uint64_t kMax32 = 0xFFFFFFFFu;
  for (size_t i = 0; i < z.locals.size(); ++i) {
    const LocalRecord& l = z.locals[i];
    const CentralRecord& c = z.centrals[i];
    SCOPED_TRACE("entry " + std::to_string(i) + " " + l.name.substr(0, 80));
    const bool isDir = !l.name.empty() && l.name.back() == '/';
    const uint16_t utf8 = utf8FlagExpected(l.name) ? 0x0800 : 0;
    EXPECT_EQ(l.name, c.name);
    EXPECT_NE(l.name.substr(0, 1), "/");
    EXPECT_NE(l.name.substr(0, 2), "./");
    EXPECT_EQ(l.versionNeeded, 20);
    EXPECT_EQ(l.flags, (isDir ? 0 : 0x0008) | utf8);
    EXPECT_EQ(l.method, isDir ? 0 : 8);
    EXPECT_EQ(l.modTime, 0);
    EXPECT_EQ(l.modDate, 0);
    // The CRC and sizes are zero in every local header: files carry them in the descriptor after
    // the data, and folders have none.
    EXPECT_EQ(l.crc, 0u);
    EXPECT_EQ(l.compressed32, 0u);
    EXPECT_EQ(l.uncompressed32, 0u);
    EXPECT_EQ(l.extraLen, 0);
    EXPECT_EQ(l.hasDescriptor, !isDir);
    // A size of exactly 0xFFFFFFFF counts as too large, because that value is itself the marker
    // for "see the ZIP64 field".
    const bool zip64Sizes = !isDir && (l.dataLen >= kMax32 || l.contentLen >= kMax32);
    if (!isDir) {
      EXPECT_EQ(l.descSig, 0x08074b50u);
      EXPECT_EQ(l.descCrc, l.contentCrc);
      EXPECT_EQ(l.descCompressed, l.dataLen);
      EXPECT_EQ(l.descUncompressed, l.contentLen);
      EXPECT_EQ(l.descriptorLen, zip64Sizes ? 24u : 16u);
    }
    EXPECT_EQ(c.madeBy, 0x0014);
    EXPECT_EQ(c.versionNeeded, zip64Sizes ? 45 : 20);
    EXPECT_EQ(c.flags, l.flags);
    EXPECT_EQ(c.method, l.method);
    EXPECT_EQ(c.modTime, 0);
    EXPECT_EQ(c.modDate, 0);
    EXPECT_EQ(c.crc, isDir ? 0u : l.contentCrc);
    EXPECT_EQ(c.commentLen, 0);
    EXPECT_EQ(c.diskStart, 0);
    EXPECT_EQ(c.internalAttr, 0);
    EXPECT_EQ(c.externalAttr, 0u);
    // One large value brings in the whole extra field: a 100-byte entry at 5 GiB has both 32-bit
    // sizes at the marker as well. The 32-bit offset is masked only for its own sake, so a 5 GiB
    // entry at offset 0 still shows 0 there.
    const bool needsExtra = zip64Sizes || l.offset >= kMax32;
    EXPECT_EQ(c.hasZip64, needsExtra);
    EXPECT_EQ(c.extra.size(), needsExtra ? 28u : 0u);
    EXPECT_EQ(c.compressed32, needsExtra ? kMax32 : l.dataLen);
    EXPECT_EQ(c.uncompressed32, needsExtra ? kMax32 : l.contentLen);
    EXPECT_EQ(c.offset32, l.offset > kMax32 ? kMax32 : l.offset);
    EXPECT_EQ(c.offset, l.offset);
    EXPECT_EQ(c.compressed, l.dataLen);
    EXPECT_EQ(c.uncompressed, l.contentLen);
  }
  const EndRecords& e = z.end;
  const uint64_t count = z.centrals.size();
  const uint64_t size = e.cdEnd - e.cdStart;
  // 65535 is the marker value of the 16-bit counts. Any one limit reached masks the counts, size
  // and offset together: 70000 tiny entries also put 0xFFFFFFFF in cdSize and cdOffset.
  const bool zip64End = count >= 65535 || size >= kMax32 || e.cdStart >= kMax32;
  EXPECT_EQ(e.hasZip64, zip64End);
  if (zip64End) {
    // The record's size leaves out its own signature and size field: 56 - 4 - 8 = 44.
    EXPECT_EQ(e.z64RecordSize, 44u);
    EXPECT_EQ(e.z64MadeBy, 45);
    EXPECT_EQ(e.z64Needed, 45);
    EXPECT_EQ(e.z64Disk, 0u);
    EXPECT_EQ(e.z64CdDisk, 0u);
    EXPECT_EQ(e.z64Entries, count);
    EXPECT_EQ(e.z64EntriesDisk, count);
    EXPECT_EQ(e.z64Size, size);
    EXPECT_EQ(e.z64Offset, e.cdStart);
    EXPECT_EQ(e.locDisk, 0u);
    EXPECT_EQ(e.locOffset, e.z64RecordOffset);
    EXPECT_EQ(e.locDisks, 1u);
  }
  EXPECT_EQ(e.disk, 0);
  EXPECT_EQ(e.cdDisk, 0);
  EXPECT_EQ(e.entries, zip64End ? 0xFFFF : count);
  EXPECT_EQ(e.entriesDisk, e.entries);
  EXPECT_EQ(e.cdSize, zip64End ? kMax32 : size);
  EXPECT_EQ(e.cdOffset, zip64End ? kMax32 : e.cdStart);
  EXPECT_EQ(e.commentLen, 0);
}

// Loads the whole file into memory, with offsets counted from its first byte.
inline ParsedZip readZip(const std::string& path) {
  return parseZip(readFile(path));
}

}  // namespace archive_test
