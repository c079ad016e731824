/*
 * Moves a folder's descriptor into a directory stream; on failure errno is saved around the close.
 */
#include "common/dir_stream.h"

#include <cerrno>

namespace vlkr {

DirStream openDirStream(FileDescriptor dir) {
  DirStream stream(::fdopendir(dir.get()));
  if (stream) {
    (void)dir.release();  // the stream's now
  } else {
    const int err = errno;
    dir.reset();
    errno = err;
  }
  return stream;
}

}  // namespace vlkr
