/*
 * Gathers the patch folders found in one directory, packs them into a single zip there and then
 * deletes them. The listing yields bare names, which are joined to the directory once for packing
 * and again for removal. Deletion starts only after createBatchZip has returned without error, so
 * a failed run leaves the sources in place. Lower steps return Error values, which
 * compressPatchDirectories turns into printed lines.
 */
#include "archive/patch_archive.h"

#include "archive/archive_file.h"
#include "archive/zip_adders.h"
#include "archive/zip_writer.h"
#include "common/files.h"
#include "common/out.h"
#include "common/paths.h"
#include "common/progress_meter.h"

namespace vlkr {

namespace {

constexpr const char* kPatchArchiveName = "vlkr-patches.zip";

// Searching with rfind from position 0 can match only at the start: "PCH-1" passes, "old-PCH-1"
// does not.
bool isPatchDir(const DirEntry& e) {
  return e.type == EntryType::Dir && e.name.rfind("PCH-", 0) == 0;
}

}  // namespace

bool compressPatchDirectories(const std::string& outputDir, const std::string& workDir) {
  // With an empty workDir the folders are looked for, and the zip is written, in outputDir itself.
  const std::string& at = workDir.empty() ? outputDir : workDir;
  auto entries = listDir(at);
  if (!entries.ok()) {
    out("Error reading output directory for compression: " + entries.err.text() + "\n");
    return false;
  }
  std::vector<std::string> patchDirs;
  for (const DirEntry& e : entries.value) {
    if (isPatchDir(e)) patchDirs.push_back(e.name);
  }
  if (patchDirs.empty()) {
    out("No patch directories found to compress.\n");
    return true;
  }

  const std::string archivePath = joinPath(at, kPatchArchiveName);
  const std::string count = std::to_string(patchDirs.size());
  out("\nCompressing " + count + " patch directories into " + kPatchArchiveName + "...\n");
  std::vector<std::string> dirPaths;
  for (const std::string& name : patchDirs) dirPaths.push_back(joinPath(at, name));
  if (Error e = createBatchZip(archivePath, dirPaths, at)) {
    out(std::string("  [ERROR] Failed to create ") + kPatchArchiveName + ": " + e.text() + "\n");
    out("  Source directories were not deleted.\n");
    return false;
  }
  // A folder that cannot be removed only gives a warning: its content is already in the archive,
  // so the loop goes on and the result stays true.
  for (const std::string& name : patchDirs) {
    if (Error e = removeTree(joinPath(at, name)))
      out("  [WARN] Failed to delete directory " + joinPath(outputDir, name) + ": " + e.text() +
          "\n");
  }
  out("[OK] Patch archive created: " + outputDir + "/" + kPatchArchiveName + " (" + count +
      " directories compressed)\n");
  return true;
}

Error createBatchZip(const std::string& zipPath, const std::vector<std::string>& dirs,
                     const std::string& basePath) {
  auto file = createArchiveFile(zipPath);
  if (!file.ok()) return Error::wrap("failed to create zip file", file.err);
  ZipWriter zipWriter(file.value.fd(), zipPath);
  ArchiveMeter meter(dirs);
  for (const std::string& dir : dirs) {
    // The temporary goes with file; an earlier archive stays as it was.
    if (Error e = addDirToZip(zipWriter, dir, basePath))
      return Error::wrap("failed to add " + dir + " to archive", e);
  }
  return completeArchive(zipWriter, file.value, true);
}

}  // namespace vlkr
