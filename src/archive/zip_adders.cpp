#include "archive/zip_adders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "archive/parallel_deflate.h"
#include "archive/tree_walk.h"
#include "common/paths.h"

namespace vlkr {

namespace {

// Streams the whole of fd into the open entry through a fixed buffer.
// Read failures name the source path; writer failures come back as they are.
Error copyIntoEntry(ZipWriter& zw, int fd, const std::string& path) {
  static thread_local std::vector<char> buf(ParallelDeflate::kBlockSize);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "read", path);
    }
    if (n == 0) return Error();
    if (Error e = zw.write(buf.data(), static_cast<size_t>(n))) return e;
  }
}

int openForReading(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

Error visitForZip(ZipWriter& zw, const std::string& basePath, const std::string& path,
                  const struct stat* st, const Error& walkErr) {
  if (walkErr) return walkErr;
  auto rel = relativePath(basePath, path);
  if (!rel.ok()) return Error::wrap("failed to compute relative path for " + path, rel.err);
  if (S_ISDIR(st->st_mode)) return zw.createDir(rel.value + "/");

  if (Error e = zw.createFile(rel.value))
    return Error::wrap("failed to create zip entry for " + rel.value, e);
  const int fd = openForReading(path);
  if (fd < 0) {
    const Error cause = Error::fromErrno(errno, "open", path);
    return Error::wrap("failed to open " + path, cause);
  }
  Error e = copyIntoEntry(zw, fd, path);
  ::close(fd);
  if (e) return Error::wrap("failed to write " + path + " to archive", e);
  return Error();
}

}  // namespace

Error addDirToZip(ZipWriter& zw, const std::string& dirPath, const std::string& basePath) {
  return walkTree(dirPath, [&](const std::string& path, const struct stat* st, const Error& err) {
    return visitForZip(zw, basePath, path, st, err);
  });
}

Error addFileToZip(ZipWriter& zw, const std::string& filePath, const std::string& dir) {
  const int fd = openForReading(filePath);
  if (fd < 0) {
    const Error cause = Error::fromErrno(errno, "open", filePath);
    return Error::wrap("failed to open " + filePath, cause);
  }
  const std::string entryName = dir.empty() ? baseName(filePath) : dir + "/" + baseName(filePath);
  if (Error e = zw.createFile(entryName)) {
    ::close(fd);
    return Error::wrap("failed to create zip entry for " + filePath, e);
  }
  Error e = copyIntoEntry(zw, fd, filePath);
  ::close(fd);
  if (e) return Error::wrap("failed to write " + filePath + " to archive", e);
  return Error();
}

}  // namespace vlkr
