/*
 * Packs matching cache folders into one archive, then bundles that archive with two other files
 * into the air-gap package. Both outputs go by bare names, so they land in the working directory,
 * which must be the same for both steps. The cache step comes first: its true result means a fresh
 * cache archive, which the package step demands through FreshMembers. Each step checks its inputs
 * before it creates an archive file, and returns at the first failure.
 */
#include "archive/cache_archive.h"

#include "archive/archive_file.h"
#include "archive/zip_adders.h"
#include "archive/zip_writer.h"
#include "common/files.h"
#include "common/out.h"
#include "common/paths.h"
#include "common/progress_meter.h"

namespace vlkr {

namespace {

constexpr const char* kCacheArchiveName = "vlkr-repo-cache.zip";
constexpr const char* kPackageName = "vlkr-rhel-metadata.zip";
// The order matters: the messages below pick out members by index, 1 for the repositories JSON and
// 2 for the cache archive, which must keep the name in kCacheArchiveName.
const char* const kFilesToArchive[] = {"vlkr-server-cache.repo", "satellite_repositories.json",
                                       "vlkr-repo-cache.zip"};

// The first repo id that the name begins with decides; case matters.
bool matchesRepoId(const std::string& name, const std::vector<std::string>& repoLabels) {
  for (const std::string& id : repoLabels) {
    // compare looks at no more than id.size() characters, so rhel-9 matches both rhel-9-0123 and
    // rhel-9-extras-0123, while a name shorter than the id never matches. An empty id matches
    // every folder.
    if (name.compare(0, id.size(), id) == 0) return true;
  }
  return false;
}

}  // namespace

Result<bool> createDnfCacheArchive(const std::vector<std::string>& repoLabels,
                                   const std::string& cacheDir) {
  out("\nScanning /var/cache/dnf for matching repository cache folders...\n");
  auto entries = listDir(cacheDir);
  if (!entries.ok()) return Error::wrap("failed to read " + cacheDir, entries.err);

  std::vector<std::string> matchedDirs;
  for (const DirEntry& e : entries.value) {
    if (e.type != EntryType::Dir || !matchesRepoId(e.name, repoLabels)) continue;
    matchedDirs.push_back(joinPath(cacheDir, e.name));
    out("  Found: " + matchedDirs.back() + "\n");
  }
  if (matchedDirs.empty()) {
    out("  No matching DNF cache folders found.\n");
    return false;
  }
  out("  Matched " + std::to_string(matchedDirs.size()) + " folder(s). Creating " +
      kCacheArchiveName + "...\n");

  auto file = createArchiveFile(kCacheArchiveName);
  if (!file.ok()) return Error::wrap(std::string("failed to create ") + kCacheArchiveName, file.err);
  // Writes through the descriptor that file owns, so file is declared first and outlives the
  // writer.
  ZipWriter zipWriter(file.value.fd(), kCacheArchiveName);
  ArchiveMeter meter(matchedDirs);
  // cacheDir is the base for entry names: /var/cache/dnf/rhel-9-0123 is stored under rhel-9-0123.
  for (const std::string& dir : matchedDirs) {
    // The temporary goes with file; the earlier archive stays as it was.
    if (Error e = addDirToZip(zipWriter, dir, cacheDir))
      return Error::wrap("failed to add " + dir + " to archive", e);
  }
  if (Error e = completeArchive(zipWriter, file.value, false))
    return Error::wrap(std::string("failed to finish ") + kCacheArchiveName, e);
  out("  DNF cache archive created: " + workingDirOrEmpty() + "/" + kCacheArchiveName + "\n");
  return true;
}

Error createAirgapPackage(const FreshMembers& fresh) {
  out(std::string("\nCreating final airgap package: ") + kPackageName + "...\n");
  for (const char* name : kFilesToArchive) {
    // Only a file that does not exist counts as missing; other failures show up when it is added.
    if (Error e = statPath(name); e && e.isNotFound())
      return Error::make(std::string("required file not found: ") + name);
  }
  if (!fresh.repositoriesFile)
    return Error::make(std::string(kFilesToArchive[1]) + " was not written by this run");
  // The existence check above cannot tell an earlier run's archive from a new one, as
  // createDnfCacheArchive leaves the old one in place when nothing matches; this flag can.
  if (!fresh.cacheArchive)
    return Error::make(std::string(kFilesToArchive[2]) +
                       " was not written by this run: no cache folder matched");

  auto file = createArchiveFile(kPackageName);
  if (!file.ok()) return Error::wrap(std::string("failed to create ") + kPackageName, file.err);
  ZipWriter zipWriter(file.value.fd(), kPackageName);
  ArchiveMeter meter({std::begin(kFilesToArchive), std::end(kFilesToArchive)});
  for (const char* name : kFilesToArchive) {
    if (Error e = addFileToZip(zipWriter, name, "airgap"))
      return Error::wrap(std::string("failed to add ") + name + " to package", e);
  }
  if (Error e = completeArchive(zipWriter, file.value, true))
    return Error::wrap(std::string("failed to finish ") + kPackageName, e);
  out("Airgap package created: " + workingDirOrEmpty() + "/" + kPackageName + "\n");
  out("\nThis package contains everything needed for air-gapped RHEL systems:\n");
  out(std::string("  - ") + kFilesToArchive[0] + " (repository configuration)\n");
  out(std::string("  - ") + kFilesToArchive[1] + " (repository metadata JSON)\n");
  out(std::string("  - ") + kFilesToArchive[2] + " (DNF cache data)\n");
  return Error();
}

}  // namespace vlkr
