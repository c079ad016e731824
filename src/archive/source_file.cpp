/*
 * Opens a file for archiving and streams it into a zip entry, checking that it held still
 * meanwhile. openSourceAt tests the type twice, on the status read earlier and on the opened
 * descriptor, since the name may lead elsewhere by then. The descriptor's status travels in
 * SourceFile and is the baseline copySourceIntoEntry compares with after the last read.
 */
#include "archive/source_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "archive/parallel_deflate.h"

namespace vlkr {

namespace {

// Null stands for any other mode, folders included, and refuseSpecialFile takes it as a pass.
const char* specialKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return nullptr;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

Error refuseSpecialFile(const struct stat& st, const std::string& path, bool viaLink) {
  const char* kind = specialKind(st.st_mode);
  if (kind == nullptr) return Error();
  return Error::make("open " + path + ": " + (viaLink ? "links to " : "is ") + kind +
                     ", not a regular file");
}

Result<SourceFile> openSourceAt(int dir, const std::string& name, const struct stat& seen,
                                const std::string& path, bool viaLink) {
  if (Error e = refuseSpecialFile(seen, path, viaLink)) return e;
  // O_NONBLOCK: should a FIFO take the file's place after its status was
  // read, the open returns at once and the check below refuses it.
  SourceFile f;
  f.fd.reset(
      ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.fd.valid()) return Error::fromErrno(errno, "open", path);
  if (::fstat(f.fd.get(), &f.st) != 0) return Error::fromErrno(errno, "fstat", path);
  if (Error e = refuseSpecialFile(f.st, path, viaLink)) return e;
  return f;
}

Error copySourceIntoEntry(ZipWriter& zw, const SourceFile& file, const std::string& path) {
  // One buffer per thread, allocated on first use and reused for later files; its 128 KiB match
  // one deflate block.
  static thread_local std::vector<char> buf(ParallelDeflate::kBlockSize);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(file.fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // The signal came before any byte was read, so repeating the read loses nothing.
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "read", path);
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (Error e = zw.write(buf.data(), static_cast<size_t>(n))) return e;
  }
  // Growth from 100 to 150 bytes during the read gives a total of 150 against 100 and fails; a
  // same-size overwrite shows only in the change time.
  struct stat after;
  if (::fstat(file.fd.get(), &after) != 0) return Error::fromErrno(errno, "fstat", path);
  // Every write moves the change time, and nothing can set it back.
  if (total != static_cast<uint64_t>(file.st.st_size) || after.st_size != file.st.st_size ||
      !sameTime(after.st_ctim, file.st.st_ctim))
    return Error::make("read " + path + ": file changed while it was being archived");
  return Error();
}

}  // namespace vlkr
