#include "archive/archive_file.h"

#include "common/files.h"
#include "common/paths.h"

namespace vlkr {

Result<AtomicFile> createArchiveFile(const std::string& path) {
  return AtomicFile::create(path, 0666);
}

Error completeArchive(ZipWriter& zw, AtomicFile& file, bool checksum) {
  if (Error e = zw.finish()) return e;
  if (!checksum) return file.commit();
  const std::string digest = zw.sha256Hex();
  if (digest.empty()) return Error::make("checksum " + file.path() + ": digest not available");
  // The checksum is written before the archive is renamed, so that a full
  // disk fails both before either name changes; only the renames remain.
  const std::string sumPath = file.path() + ".sha256";
  auto sum = AtomicFile::create(sumPath, 0666);
  if (!sum.ok()) return sum.err;
  if (Error e = writeAllTo(sum.value.fd(), digest + "  " + baseName(file.path()) + "\n", sumPath))
    return e;
  if (Error e = file.commit()) return e;
  return sum.value.commit();
}

}  // namespace vlkr
