/*
 * Turns an open file descriptor into a sequence of checked ZIP entries through libarchive. open
 * rewinds the descriptor and sets up the archive handle, next moves that handle to the following
 * header and fills the caller's entry, and readData streams the data the handle then stands at.
 * Since position lives in the handle, readData must follow the next that returned its entry,
 * before another next.
 */
#include "delivery/zip_reader.h"

#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"

namespace vlkr::delivery {

namespace {

constexpr size_t kBlockSize = size_t{64} * 1024;

// The hard link test comes first because libarchive reports hard links apart from the file type,
// which may still say regular file.
EntryKind kindOf(struct archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) return EntryKind::Link;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      return EntryKind::File;
    case AE_IFDIR:
      return EntryKind::Folder;
    case AE_IFLNK:
      return EntryKind::Link;
    default:
      return EntryKind::Special;
  }
}

// libarchive names each entry's method in the format name: "ZIP 2.0
// (deflation)", "ZIP 1.0 (uncompressed)", "ZIP 4.6 (bzip2)"...
bool writerMethod(struct archive* a) {
  // Set by reading a header, so this must run after archive_read_next_header.
  const char* format = archive_format_name(a);
  if (format == nullptr) return false;
  const std::string_view f(format);
  return f.ends_with("(deflation)") || f.ends_with("(uncompressed)");
}

}  // namespace

Error ZipReader::fail(std::string_view what) const {
  const char* why = archive_error_string(archive_.get());
  return Error::make(shown_ + ": " + std::string(what) +
                     (why != nullptr ? ": " + visibleText(why) : std::string()));
}

Result<ZipReader> ZipReader::open(int fd, const std::string& shown) {
  ZipReader r;
  r.shown_ = shown;
  // libarchive reads from the descriptor's current offset, so an earlier pass over fd would
  // otherwise leave this one starting midway.
  if (::lseek(fd, 0, SEEK_SET) != 0) return Error::fromErrno(errno, "seek", shown);
  r.archive_.reset(archive_read_new());
  if (!r.archive_) return Error::make(shown + ": cannot start the ZIP reader");
  struct archive* a = r.archive_.get();
  // The central directory is the archive's own account of its entries: the
  // seekable reader reads it and each local header against it.
  if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK)
    return r.fail("cannot start the ZIP reader");
  if (archive_read_open_fd(a, fd, kBlockSize) != ARCHIVE_OK) return r.fail("not a readable ZIP");
  return r;
}

Result<bool> ZipReader::next(ZipEntry* entry) {
  struct archive_entry* e = nullptr;
  // Data left unread is skipped here, so headers can be walked without readData. libarchive owns e
  // and reuses it on the next call, hence the copies into entry.
  const int rc = archive_read_next_header(archive_.get(), &e);
  if (rc == ARCHIVE_EOF) {
    if (count_ == 0) return Error::make(shown_ + ": an archive without entries");
    return false;
  }
  // A warning here is a name the locale cannot show; the UTF-8 name is had below.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail("damaged");
  // Entry 500000 still passes; entry 500001 fails.
  if (++count_ > kMaxEntries)
    return Error::make(shown_ + ": more than " + std::to_string(kMaxEntries) + " entries");
  const char* utf8 = archive_entry_pathname_utf8(e);
  const char* raw = archive_entry_pathname(e);
  entry->name = utf8 != nullptr ? utf8 : raw != nullptr ? raw : "";
  entry->kind = kindOf(e);
  // An unset size becomes 0, so readData then refuses the entry's first byte of data.
  entry->size = archive_entry_size_is_set(e) ? static_cast<uint64_t>(archive_entry_size(e)) : 0;
  if (archive_entry_is_encrypted(e))
    return Error::make(shown_ + ": " + visibleText(entry->name) + ": an encrypted entry");
  if (!writerMethod(archive_.get()))
    return Error::make(shown_ + ": " + visibleText(entry->name) +
                       ": compressed with a method other than deflate");
  return true;
}

// The sink gets data before the CRC and total are known, so what it stored counts only once this
// returns without error.
Error ZipReader::readData(const ZipEntry& entry, const ChunkSink& sink) {
  uint64_t got = 0;
  for (;;) {
    const void* block = nullptr;
    size_t n = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(archive_.get(), &block, &n, &offset);
    if (rc == ARCHIVE_EOF) break;
    // A bad CRC comes as a warning at the end of the data: still a damaged entry.
    if (rc != ARCHIVE_OK) return fail(visibleText(entry.name) + ": damaged");
    if (static_cast<uint64_t>(offset) != got)
      return Error::make(shown_ + ": " + visibleText(entry.name) + ": data with a gap");
    got += n;
    // Checked before the sink runs: with 10 bytes declared, blocks of 6 and 5 fail at 11, and the
    // sink has seen only 6.
    if (got > entry.size)
      return Error::make(shown_ + ": " + visibleText(entry.name) + ": more data than the " +
                         std::to_string(entry.size) + " bytes it declares");
    if (n > 0)
      if (Error e = sink(static_cast<const char*>(block), n)) return e;
  }
  if (got != entry.size)
    return Error::make(shown_ + ": " + visibleText(entry.name) + ": " + std::to_string(got) +
                       " bytes where it declares " + std::to_string(entry.size));
  return {};
}

}  // namespace vlkr::delivery
