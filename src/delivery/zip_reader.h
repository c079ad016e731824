// Reading a package with libarchive, an independent reader of what the
// program's own writer made: each entry's header from the central
// directory, then its data in chunks, with the CRC-32 and the size checked
// by the reader and the size checked again here against what the central
// directory declares. Only the two methods the writer uses (deflate,
// stored) are read; encrypted entries are refused.
#pragma once

#include <archive.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/c_handle.h"
#include "common/error.h"
#include "delivery/entry_rules.h"

namespace vlkr::delivery {

struct ZipEntry {
  std::string name;
  EntryKind kind = EntryKind::File;
  uint64_t size = 0;  // as declared
};

// Most entries a package may have. The reader keeps each entry's central
// directory record in memory; this bounds what an archive can make it hold,
// far above what a cache or a patch delivery needs.
inline constexpr uint64_t kMaxEntries = 500000;

using ChunkSink = std::function<Error(const char* data, size_t n)>;

class ZipReader {
 public:
  // Reads the archive open as fd (borrowed; a regular file, read from its
  // start); shown names it in errors.
  [[nodiscard]] static Result<ZipReader> open(int fd, const std::string& shown);

  // The next entry's header; false after the last one.
  [[nodiscard]] Result<bool> next(ZipEntry* entry);
  // The current entry's data, chunk by chunk, each at most 64 KiB. Fails as
  // soon as the data runs past the declared size, and when it ends short.
  [[nodiscard]] Error readData(const ZipEntry& entry, const ChunkSink& sink);

 private:
  CHandle<struct archive, archive_read_free> archive_;
  std::string shown_;
  uint64_t count_ = 0;
  Error fail(std::string_view what) const;
};

}  // namespace vlkr::delivery
