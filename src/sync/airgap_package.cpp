/*
 * Bundles three files already present in the working folder into one ZIP, after two gates: each
 * file must exist, and the two tracked by flags must have been written by this run. Both gates
 * come before writeArchive, so a refusal leaves an earlier package as it was. Lookups and the
 * archive go through the folder's descriptor, while its shown name is used for printing.
 */
#include "sync/airgap_package.h"

#include <iterator>
#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "archive/zip_adders.h"
#include "archive/zip_writer.h"
#include "common/files.h"
#include "common/out.h"
#include "common/text.h"
#include "sync/cache_archive.h"

namespace vlkr {

namespace {

constexpr const char* kPackageName = "vlkr-rhel-metadata.zip";
// Order matters: the checks and the closing summary pick entries by index, so 0 must stay the repo
// file, 1 the JSON and 2 the cache archive.
const char* const kFilesToArchive[] = {"vlkr-server-cache.repo", "satellite_repositories.json",
                                       kCacheArchiveName};

}  // namespace

Error createAirgapPackage(const WorkFolder& folder, const FreshMembers& fresh) {
  out(std::string("\nCreating final airgap package: ") + kPackageName + "...\n");
  for (const char* name : kFilesToArchive) {
    // Only a file that does not exist counts as missing; other failures show up when it is added.
    if (Error e = statAt(folder.fd, name); e && e.isNotFound())
      return Error::make(std::string("required file not found: ") + name);
  }
  if (!fresh.repositoriesFile)
    return Error::make(std::string(kFilesToArchive[1]) + " was not written by this run");
  if (!fresh.cacheArchive)
    return Error::make(std::string(kFilesToArchive[2]) +
                       " was not written by this run: no cache folder matched");

  const std::vector<std::string> files(std::begin(kFilesToArchive), std::end(kFilesToArchive));
  // The first file that cannot be added ends the loop, and the error names it; the success lines
  // are printed only after writeArchive has returned without an error.
  const auto addFiles = [&](ZipWriter& zw) {
    for (const std::string& file : files) {
      if (Error e = addFileToZip(zw, file, "airgap", folder.fd))
        return Error::wrap("failed to add " + file + " to package", e);
    }
    return Error();
  };
  // The status line counts the members by path: the working directory is that folder.
  if (Error e = writeArchive(ArchiveTarget::named(kPackageName, folder.fd, files, true), addFiles))
    return e;
  out("Airgap package created: " + visibleText(folder.shown) + "/" + kPackageName + "\n");
  out("\nThis package contains everything needed for air-gapped RHEL systems:\n");
  out(std::string("  - ") + kFilesToArchive[0] + " (repository configuration)\n");
  out(std::string("  - ") + kFilesToArchive[1] + " (repository metadata JSON)\n");
  out(std::string("  - ") + kFilesToArchive[2] + " (DNF cache data)\n");
  return Error();
}

}  // namespace vlkr
