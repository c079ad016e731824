#include "archive/archive_file.h"

#include <utility>

#include "archive/archive_meter.h"
#include "common/atomic_file.h"
#include "common/files.h"
#include "common/paths.h"

namespace vlkr {

namespace {

// A failure with context in front of it, when there is one.
}  // namespace

ArchiveTarget ArchiveTarget::named(const std::string& path, int base,
                                   std::vector<std::string> meterPaths, bool checksum) {
  return {.path = path,
          .base = base,
          .shownName = path,
          .meterPaths = std::move(meterPaths),
          .checksum = checksum,
          .createContext = "failed to create " + path,
          .finishContext = "failed to finish " + path};
}

namespace {

Error wrapIf(const std::string& context, Error e) {
  if (!e || context.empty()) return e;
  return Error::wrap(context, std::move(e));
}

Error completeArchive(ZipWriter& zw, AtomicFile& file, const ArchiveTarget& target) {
  if (Error e = zw.finish()) return e;
  if (!target.checksum) return file.commit();
  const std::string digest = zw.sha256Hex();
  if (digest.empty()) return Error::make("checksum " + file.path() + ": digest not available");
  // The checksum is written before the archive is renamed, so that a full
  // disk fails both before either name changes; only the renames remain.
  const std::string sumPath = file.path() + ".sha256";
  auto sum = AtomicFile::createBelow(target.base, target.path + ".sha256", sumPath, 0666);
  if (!sum.ok()) return sum.err;
  if (Error e = writeAllTo(sum.value.fd(), digest + "  " + baseName(file.path()) + "\n", sumPath))
    return e;
  if (Error e = file.commit()) return e;
  return sum.value.commit();
}

}  // namespace

Error writeArchive(const ArchiveTarget& target, const std::function<Error(ZipWriter&)>& fill) {
  auto file = AtomicFile::createBelow(target.base, target.path, target.shownName, 0666);
  if (!file.ok()) return wrapIf(target.createContext, file.err);
  // The meter is made before the writer that reports to it and goes after
  // it, taking the status line away before the caller prints again.
  ArchiveMeter meter(target.meterPaths);
  ZipWriter zipWriter(file.value.fd(), target.shownName, &meter);
  // On a failure the temporary goes with file; an earlier archive stays as it was.
  if (Error e = fill(zipWriter)) return e;
  return wrapIf(target.finishContext, completeArchive(zipWriter, file.value, target));
}

}  // namespace vlkr
