#include "archive/archive_file.h"

#include <fcntl.h>

#include <cerrno>

namespace vlkr {

Result<int> openArchiveFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    return Error::fromErrno(err, "open", path);
  }
  return fd;
}

}  // namespace vlkr
