// The archive writer: a streaming ZIP writer on an open file descriptor.
// Entries are written strictly front to back: a local header with zero CRC
// and sizes, the deflate stream, then a data descriptor; finish() adds the
// central directory and the end records (ZIP64 ones only past the classic
// limits). Since no header needs what follows it, the next entry is read
// while the one before is still being coded; the bytes reach the file through
// a WriteBehind. A failed write may thus be reported by a later call; every
// call after it fails with the same error. The descriptor is neither owned
// nor closed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "archive/zip_progress.h"
#include "common/error.h"

namespace vlkr {

class ZipWriter {
 public:
  static constexpr uint32_t kMax32 = 0xFFFFFFFFu;
  static constexpr uint32_t kMax16 = 0xFFFFu;

  // Offsets in the archive count from the descriptor's current position (0
  // when it cannot be had). archiveName only labels the errors. progress
  // hears of each file entry and of the bytes handed in (null for none); it
  // must outlive the writer. threads as for ParallelDeflate.
  ZipWriter(int fd, std::string archiveName, ZipProgress* progress = nullptr, unsigned threads = 0);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Each creation first completes the open entry. A name over 65535 bytes is refused.
  Error createFile(std::string_view name);  // deflated, data descriptor follows
  Error createDir(std::string_view name);   // stored, no data; name ends in "/"
  // Adds data to the open file entry.
  Error write(const void* data, size_t n);
  // Completes the open entry, writes the central directory and end records, flushes.
  Error finish();

  // After a successful finish(): the SHA-256 of the archive's bytes as 64
  // lower-case hex digits, for an archive that began at offset 0; "" otherwise.
  // Can be had once.
  std::string sha256Hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Bit 11 (UTF-8) of the general purpose flags for a name: set when the name
// has a byte outside 0x20..0x7D or a backslash and the whole name is valid UTF-8.
bool needsUtf8Flag(std::string_view name);

}  // namespace vlkr
