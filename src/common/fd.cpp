#include "common/fd.h"

#include <unistd.h>

#include <cerrno>

namespace vlkr {

void FileDescriptor::reset(int fd) {
  // The outcome of this close is not wanted: callers that care use close().
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

Error FileDescriptor::close(const std::string& path) {
  const int fd = release();
  if (fd < 0) return {};
  // Linux releases the descriptor even when close fails (EINTR included): never retry.
  if (::close(fd) != 0) return Error::fromErrno(errno, "close", path);
  return {};
}

}  // namespace vlkr
