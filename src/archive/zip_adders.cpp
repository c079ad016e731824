#include "archive/zip_adders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "archive/parallel_deflate.h"
#include "archive/tree_walk.h"
#include "common/fd.h"
#include "common/files.h"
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

Error visitForZip(ZipWriter& zw, const std::string& basePath, const WalkItem& item) {
  if (item.err) return item.err;
  auto rel = relativePath(basePath, item.path);
  if (!rel.ok()) return Error::wrap("failed to compute relative path for " + item.path, rel.err);
  if (S_ISDIR(item.st->st_mode)) return zw.createDir(rel.value + "/");

  if (Error e = zw.createFile(rel.value))
    return Error::wrap("failed to create zip entry for " + rel.value, e);
  auto fd = openItemForReading(item);
  if (!fd.ok()) return Error::wrap("failed to open " + item.path, fd.err);
  if (Error e = copyIntoEntry(zw, fd.value.get(), item.path))
    return Error::wrap("failed to write " + item.path + " to archive", e);
  return Error();
}

}  // namespace

Error addDirToZip(ZipWriter& zw, const std::string& dirPath, const std::string& basePath) {
  return walkTree(dirPath, [&](const WalkItem& item) { return visitForZip(zw, basePath, item); });
}

Error addFileToZip(ZipWriter& zw, const std::string& filePath, const std::string& dir) {
  if (filePath.find('\0') != std::string::npos)
    return Error::wrap("failed to open " + showPath(filePath), refuseNul("open", filePath));
  // A link is not followed: the members are this run's own files, and a link
  // in their place could bring in a file from anywhere.
  FileDescriptor fd(::open(filePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const Error cause = Error::fromErrno(errno, "open", filePath);
    return Error::wrap("failed to open " + filePath, cause);
  }
  const std::string entryName = dir.empty() ? baseName(filePath) : dir + "/" + baseName(filePath);
  if (Error e = zw.createFile(entryName))
    return Error::wrap("failed to create zip entry for " + filePath, e);
  if (Error e = copyIntoEntry(zw, fd.get(), filePath))
    return Error::wrap("failed to write " + filePath + " to archive", e);
  return Error();
}

}  // namespace vlkr
