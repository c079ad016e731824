/*
 * Hands out a file's bytes as one view, backed either by a mapping or by a heap string. read()
 * picks the backing, view() tells the two apart by whether map_ is set, and the object holding a
 * mapping releases it.
 */
#include "patch/catalogue_text.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vlkr::patch {

Result<CatalogueText> CatalogueText::read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "open", path);
  struct stat st;
  // mmap() rejects a zero length, so a file reporting size 0 goes to the read loop, as does one
  // whose mapping fails.
  const bool mappable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  CatalogueText text;
  if (mappable) {
    const auto length = static_cast<size_t>(st.st_size);
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p != MAP_FAILED) {
      ::close(fd);
      text.map_ = p;
      text.mapLength_ = length;
      return text;
    }
  }
  // Read from the descriptor already open: a pipe cannot be opened twice.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Error::fromErrno(err, "read", path);
    }
    if (n == 0) break;
    text.copy_.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

CatalogueText& CatalogueText::operator=(CatalogueText&& other) noexcept {
  if (this != &other) {
    if (map_) ::munmap(map_, mapLength_);
    // Emptying other keeps its destructor from unmapping the same pages again.
    map_ = std::exchange(other.map_, nullptr);
    mapLength_ = std::exchange(other.mapLength_, 0);
    copy_ = std::move(other.copy_);
  }
  return *this;
}

CatalogueText::~CatalogueText() {
  if (map_) ::munmap(map_, mapLength_);
}

std::string_view CatalogueText::view() const {
  if (map_) return std::string_view(static_cast<const char*>(map_), mapLength_);
  return copy_;
}

}  // namespace vlkr::patch
