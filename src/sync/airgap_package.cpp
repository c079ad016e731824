#include "sync/airgap_package.h"

#include <iterator>

#include "archive/archive_file.h"
#include "archive/archive_meter.h"
#include "archive/zip_adders.h"
#include "archive/zip_writer.h"
#include "common/files.h"
#include "common/out.h"
#include "common/text.h"
#include "sync/cache_archive.h"

namespace vlkr {

namespace {

constexpr const char* kPackageName = "vlkr-rhel-metadata.zip";
const char* const kFilesToArchive[] = {"vlkr-server-cache.repo", "satellite_repositories.json",
                                       kCacheArchiveName};

}  // namespace

Error createAirgapPackage(const FreshMembers& fresh) {
  out(std::string("\nCreating final airgap package: ") + kPackageName + "...\n");
  for (const char* name : kFilesToArchive) {
    // Only a file that does not exist counts as missing; other failures show up when it is added.
    if (Error e = statPath(name); e && e.isNotFound())
      return Error::make(std::string("required file not found: ") + name);
  }
  if (!fresh.repositoriesFile)
    return Error::make(std::string(kFilesToArchive[1]) + " was not written by this run");
  if (!fresh.cacheArchive)
    return Error::make(std::string(kFilesToArchive[2]) +
                       " was not written by this run: no cache folder matched");

  auto file = createArchiveFile(kPackageName);
  if (!file.ok()) return Error::wrap(std::string("failed to create ") + kPackageName, file.err);
  ZipWriter zipWriter(file.value.fd(), kPackageName);
  ArchiveMeter meter({std::begin(kFilesToArchive), std::end(kFilesToArchive)});
  zipWriter.setProgress(&meter);
  for (const char* name : kFilesToArchive) {
    if (Error e = addFileToZip(zipWriter, name, "airgap"))
      return Error::wrap(std::string("failed to add ") + name + " to package", e);
  }
  if (Error e = completeArchive(zipWriter, file.value, true))
    return Error::wrap(std::string("failed to finish ") + kPackageName, e);
  out("Airgap package created: " + visibleText(workingDirOrEmpty()) + "/" + kPackageName + "\n");
  out("\nThis package contains everything needed for air-gapped RHEL systems:\n");
  out(std::string("  - ") + kFilesToArchive[0] + " (repository configuration)\n");
  out(std::string("  - ") + kFilesToArchive[1] + " (repository metadata JSON)\n");
  out(std::string("  - ") + kFilesToArchive[2] + " (DNF cache data)\n");
  return Error();
}

}  // namespace vlkr
