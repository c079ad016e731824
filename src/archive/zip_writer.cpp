/*
 * Writes a ZIP archive front to back, never returning to bytes already put out. An entry is a
 * local header, then for a file its deflated data and a descriptor with CRC and sizes; finish
 * closes the archive with the central directory. Headers and descriptors are handed to deflate as
 * callbacks that run in their place among the coded streams and complete the records in dir.
 * Creating an entry closes the one before, write needs an open file entry, and nothing can be
 * added after finish.
 */
#include "archive/zip_writer.h"

#include <memory>
#include <utility>
#include <vector>

#include "archive/parallel_deflate.h"
#include "archive/write_behind.h"
#include "common/text.h"

namespace vlkr {

namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kDataDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kVersion20 = 20;
// ZIP64 fields need a reader of version 4.5; the number is the version times ten.
constexpr uint16_t kVersion45 = 45;
constexpr uint16_t kMadeBy = 0x0014;  // version 2.0, MS-DOS host byte
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kZip64ExtraId = 0x0001;

// Little-endian record builder.
class Record {
 public:
  Record& u16(uint16_t v) { return bytes(v, 2); }
  Record& u32(uint32_t v) { return bytes(v, 4); }
  Record& u64(uint64_t v) { return bytes(v, 8); }
  Record& raw(std::string_view s) {
    buf_.append(s);
    return *this;
  }
  const std::string& str() const { return buf_; }

 private:
  // Lowest byte first: u32(0x04034b50) appends 50 4b 03 04, which is "PK" and then 3 and 4.
  Record& bytes(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  std::string buf_;
};

bool sizesNeedZip64(uint64_t compressed, uint64_t uncompressed) {
  return compressed >= ZipWriter::kMax32 || uncompressed >= ZipWriter::kMax32;
}

}  // namespace

// True only for a name that has a byte outside plain ASCII usage and is valid UTF-8. Backslash and
// tilde count as special because some local encodings, such as Shift-JIS, show other characters
// for them. A name in some other encoding goes out unflagged, its bytes unchanged.
bool needsUtf8Flag(std::string_view name) {
  bool special = false;
  for (unsigned char c : name) {
    if (c < 0x20 || c > 0x7D || c == 0x5C) {
      special = true;
      break;
    }
  }
  return special && isValidUtf8(name);
}

struct ZipWriter::Impl {
  // create fills in name, flags and method; the offset, CRC and sizes stay 0 until the callbacks
  // for that entry have run.
  struct CentralRecord {
    std::string name;
    uint16_t flags;
    uint16_t method;
    uint32_t crc;
    uint64_t compressed;
    uint64_t uncompressed;
    uint64_t offset;
  };

  Impl(int fd, std::string archiveName, ZipProgress* progress, unsigned threads)
      : progress(progress),
        sink(std::make_unique<WriteBehind>(fd, std::move(archiveName))),
        deflate(*sink, threads) {}

  Error create(std::string_view name, bool isDir);
  Error closeEntry();
  Error writeCentralRecord(const CentralRecord& r) const;
  Error finish();

  ZipProgress* const progress;
  // Must stay declared before deflate, which is built on *sink and has to be destroyed first.
  std::unique_ptr<WriteBehind> sink;
  ParallelDeflate deflate;
  std::vector<CentralRecord> dir;
  bool entryOpen = false;  // the last record of dir is a file entry taking data
  bool finished = false;
};

ZipWriter::ZipWriter(int fd, std::string archiveName, ZipProgress* progress, unsigned threads)
    : impl_(std::make_unique<Impl>(fd, std::move(archiveName), progress, threads)) {}

ZipWriter::~ZipWriter() = default;

std::string ZipWriter::sha256Hex() {
  // Until finish has run, the writing thread may still be feeding the hash, so the answer is
  // empty.
  return impl_->finished ? impl_->sink->digestHex() : std::string();
}

Error ZipWriter::createFile(std::string_view name) {
  if (impl_->progress != nullptr) impl_->progress->entry(name);
  return impl_->create(name, false);
}

Error ZipWriter::createDir(std::string_view name) {
  return impl_->create(name, true);
}

Error ZipWriter::Impl::create(std::string_view name, bool isDir) {
  if (finished) return Error::make("zip: archive already finished");
  if (Error e = closeEntry()) return e;
  // The length goes into a 16-bit field below and in the central record. The entry before is
  // closed by now even if this name is refused.
  if (name.size() > kMax16) return Error::make("zip: entry name longer than 65535 bytes");

  CentralRecord r{};
  r.name = std::string(name);
  r.flags = needsUtf8Flag(name) ? kFlagUtf8 : 0;
  r.method = isDir ? kMethodStore : kMethodDeflate;
  // A folder has no data, so the zeros in its header are already its true CRC and sizes and no
  // descriptor follows.
  if (!isDir) r.flags |= kFlagDescriptor;

  Record h;
  h.u32(kLocalHeaderSig).u16(kVersion20).u16(r.flags).u16(r.method);
  h.u16(0).u16(0);         // modification time and date
  h.u32(0).u32(0).u32(0);  // CRC-32 and sizes follow in the data descriptor
  h.u16(static_cast<uint16_t>(name.size())).u16(0).raw(name);
  const size_t index = dir.size();
  dir.push_back(std::move(r));
  // Where the header lands is known once the entries before it are coded.
  Error e = deflate.mark([this, index, header = h.str()] {
    dir[index].offset = sink->count();
    return sink->put(header);
  });
  if (e) return e;
  if (!isDir) {
    deflate.begin();
    entryOpen = true;
  }
  return Error();
}

Error ZipWriter::write(const void* data, size_t n) {
  if (!impl_->entryOpen) return Error::make("zip: no open file entry");
  if (impl_->progress != nullptr) impl_->progress->bytes(n);
  return impl_->deflate.write(static_cast<const uint8_t*>(data), n);
}

// The entry's data descriptor follows its stream once that is coded.
Error ZipWriter::Impl::closeEntry() {
  if (!entryOpen) return Error();
  entryOpen = false;
  const size_t index = dir.size() - 1;
  return deflate.finish([this, index] {
    // Read inside the callback, because the totals are final only once the stream is coded.
    CentralRecord& r = dir[index];
    r.crc = deflate.crc();
    r.compressed = deflate.bytesOut();
    r.uncompressed = deflate.bytesIn();
    Record d;
    d.u32(kDataDescriptorSig).u32(r.crc);
    if (sizesNeedZip64(r.compressed, r.uncompressed)) {
      // Eight-byte sizes make the descriptor 24 bytes long instead of 16. Compressed comes first
      // here, but second in the extra field of the central record.
      d.u64(r.compressed).u64(r.uncompressed);
    } else {
      d.u32(static_cast<uint32_t>(r.compressed)).u32(static_cast<uint32_t>(r.uncompressed));
    }
    return sink->put(d.str());
  });
}

Error ZipWriter::Impl::writeCentralRecord(const CentralRecord& r) const {
  const bool zip64Sizes = sizesNeedZip64(r.compressed, r.uncompressed);
  const bool zip64Extra = zip64Sizes || r.offset >= kMax32;
  Record h;
  h.u32(kCentralHeaderSig).u16(kMadeBy).u16(zip64Sizes ? kVersion45 : kVersion20);
  h.u16(r.flags).u16(r.method).u16(0).u16(0).u32(r.crc);
  if (zip64Extra) {
    // Done even when only the offset is large: a 10-byte entry starting at 5 GiB gets kMax32 in
    // both size fields and its real sizes in the extra field.
    h.u32(kMax32).u32(kMax32);
  } else {
    h.u32(static_cast<uint32_t>(r.compressed)).u32(static_cast<uint32_t>(r.uncompressed));
  }
  // 28 is the extra field's 2-byte id, its 2-byte length and three 8-byte numbers; the 24 written
  // below counts those numbers alone.
  h.u16(static_cast<uint16_t>(r.name.size())).u16(zip64Extra ? 28 : 0);
  h.u16(0).u16(0).u16(0).u32(0);  // comment length, disk start, internal and external attributes
  h.u32(r.offset > kMax32 ? kMax32 : static_cast<uint32_t>(r.offset));
  h.raw(r.name);
  if (zip64Extra) {
    h.u16(kZip64ExtraId).u16(24).u64(r.uncompressed).u64(r.compressed).u64(r.offset);
  }
  return sink->put(h.str());
}

Error ZipWriter::finish() {
  return impl_->finish();
}

Error ZipWriter::Impl::finish() {
  if (finished) return Error::make("zip: archive already finished");
  // Set before anything can fail, so a finish that failed cannot be run again and write a second
  // directory.
  finished = true;
  if (Error e = closeEntry()) return e;
  // Runs the callbacks still waiting; without it the records could lack offsets and sizes, and
  // count() would fall short of the directory's real start.
  if (Error e = deflate.flush()) return e;
  const uint64_t start = sink->count();
  for (const CentralRecord& r : dir) {
    if (Error e = writeCentralRecord(r)) return e;
  }
  const uint64_t end = sink->count();
  uint64_t records = dir.size();
  uint64_t size = end - start;
  uint64_t offset = start;
  // Reaching the limit is enough, since the largest value itself tells readers to look in the
  // ZIP64 record: 65535 entries already need one.
  if (records >= kMax16 || size >= kMax32 || offset >= kMax32) {
    Record z;
    // 44 is the length of what follows this field: two 2-byte versions, two 4-byte disk numbers
    // and four 8-byte values.
    z.u32(kZip64EndSig).u64(44).u16(kVersion45).u16(kVersion45).u32(0).u32(0);
    z.u64(records).u64(records).u64(size).u64(offset);
    // The locator holds end, where the ZIP64 record just built begins, so a reader coming from the
    // back can find it.
    z.u32(kZip64LocatorSig).u32(0).u64(end).u32(1);
    if (Error e = sink->put(z.str())) return e;
    records = kMax16;
    size = kMax32;
    offset = kMax32;
  }
  Record e;
  e.u32(kEndSig).u16(0).u16(0);
  e.u16(static_cast<uint16_t>(records)).u16(static_cast<uint16_t>(records));
  e.u32(static_cast<uint32_t>(size)).u32(static_cast<uint32_t>(offset)).u16(0);
  if (Error err = sink->put(e.str())) return err;
  // Waits until the queued bytes are written and returns a failure that came up meanwhile; syncing
  // the file is left to the caller.
  return sink->flush();
}

}  // namespace vlkr
