#include "patch/patch_archive.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>

#include "archive/archive_file.h"
#include "archive/tree_stamp.h"
#include "archive/zip_adders.h"
#include "archive/zip_writer.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/folder_lock.h"
#include "common/out.h"
#include "common/paths.h"
#include "common/status_line.h"
#include "common/text.h"

namespace vlkr::patch {

namespace {

constexpr const char* kPatchArchiveName = "vlkr-patches.zip";

bool isPatchDir(const DirEntry& e) {
  return e.type == EntryType::Dir && e.name.rfind("PCH-", 0) == 0;
}

// The names of the "PCH-" folders (not links to folders), sorted.
Result<std::vector<std::string>> patchFolderNames(const WorkFolder& folder) {
  // Read through a descriptor of its own: the job's may be one that only names the folder.
  const FileDescriptor dir(::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Error::fromErrno(errno, "open", folder.shown);
  auto entries = listDirAt(dir.get(), folder.shown);
  if (!entries.ok()) return entries.err;
  std::vector<std::string> names;
  for (const DirEntry& e : entries.value) {
    if (isPatchDir(e)) names.push_back(e.name);
  }
  return names;
}

// A patch folder of this run. It is held open (and locked) only while it is
// packed and again while it is removed, so that any number of them packs
// under the usual limit on open files. In between another run may take it,
// or anything may write into it: the stamp taken as it was packed tells
// whether the folder about to be removed is still the one in the archive.
struct PatchFolder {
  std::string name;    // its name in the working folder
  std::string shown;   // its full path, for messages
  bool taken = false;  // another run held it when its turn to be packed came
  std::string stamp;   // the tree as it was packed (see tree_stamp.h)
};

constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

using AddFolder = std::function<Error(ZipWriter& zw, size_t i)>;

// The archive at zipPath (named shownZip in write errors) from the folders
// shownDirs, each added by add. meterPaths are what the live meter counts.
Error writeBatchZip(int base, const std::string& zipPath, const std::string& shownZip,
                    const std::vector<std::string>& shownDirs,
                    const std::vector<std::string>& meterPaths, const AddFolder& add) {
  const auto addFolders = [&](ZipWriter& zw) {
    for (size_t i = 0; i < shownDirs.size(); ++i) {
      if (Error e = add(zw, i))
        return Error::wrap("failed to add " + shownDirs[i] + " to archive", e);
    }
    return Error();
  };
  return writeArchive({.path = zipPath,
                       .base = base,
                       .shownName = shownZip,
                       .meterPaths = meterPaths,
                       .checksum = true,
                       .createContext = "failed to create zip file"},
                      addFolders);
}

// Whether another run holds the folder now. One that cannot be opened or
// locked is not held: packing it then fails with the reason.
bool heldByAnotherRun(int parent, const std::string& name) {
  const FileDescriptor dir(::openat(parent, name.c_str(), kFolderOpenFlags));
  return dir.valid() && isBusy(lockOpenFolder(dir.get(), ""));
}

// The folder opened and locked for its turn: invalid when another run holds
// it (taken) or on a failure (err).
FileDescriptor takePatchFolder(int parent, const PatchFolder& f, bool& taken, Error& err) {
  FileDescriptor dir(::openat(parent, f.name.c_str(), kFolderOpenFlags));
  if (!dir.valid()) {
    err = Error::fromErrno(errno, "open", f.shown);
    return dir;
  }
  Error e = lockOpenFolder(dir.get(), f.shown);
  if (!e) return dir;
  taken = isBusy(e);
  if (!taken) err = e;
  return FileDescriptor();
}

// Packs the folder with its lock held, taking its stamp as it goes; one that
// another run took since the count was made is left out, not an error.
Error packPatchFolder(ZipWriter& zw, int parent, const std::string& base, PatchFolder& f) {
  Error err;
  const FileDescriptor dir = takePatchFolder(parent, f, f.taken, err);
  if (!dir.valid()) return err;
  TreeStamp stamp;
  if (Error e = addOpenDirToZip(zw, dir.get(), f.shown, base, &stamp)) return e;
  f.stamp = stamp.digest();
  return Error();
}

Error changedSincePacked() {
  return Error::make("it changed after it was packed; the archive holds it as it was");
}

// Removes the folder packed as f, locked again, unless another run has taken
// it since or it is no longer the tree that was packed. One that is gone
// counts as removed.
Error removePatchFolder(int parent, const PatchFolder& f) {
  bool taken = false;
  Error err;
  const FileDescriptor dir = takePatchFolder(parent, f, taken, err);
  if (taken) return Error::make("another run of velkaris-rhel-airgap is using it now");
  if (!dir.valid()) {
    if (err.isNotFound()) return Error();
    // A link or a file in its place.
    const int why = err.sysErrno();
    return why == ELOOP || why == ENOTDIR ? changedSincePacked() : err;
  }
  if (f.stamp.empty()) return Error::make("no digest of it could be taken as it was packed");
  auto now = stampOpenTree(dir.get(), f.shown);
  if (!now.ok()) return now.err;
  if (now.value != f.stamp) return changedSincePacked();
  return removeOpenTreeAt(parent, f.name, dir.get(), f.shown);
}

// Whether the tree of name in the open folder parent holds no file, only
// folders or nothing. Links are not followed; what cannot be read counts as
// holding something.
bool holdsNoFile(int parent, const std::string& name, size_t depth = 0) {
  if (depth >= kMaxTreeDepth) return false;
  const FileDescriptor dir(::openat(parent, name.c_str(), kFolderOpenFlags));
  if (!dir.valid()) return false;
  auto entries = listDirAt(dir.get(), "");
  if (!entries.ok()) return false;
  return std::all_of(entries.value.begin(), entries.value.end(), [&](const DirEntry& e) {
    return e.type == EntryType::Dir && holdsNoFile(dir.get(), e.name, depth + 1);
  });
}

// Packing every PCH- folder is wanted, but the administrator learns which
// ones came from elsewhere (an earlier, interrupted run) before carrying them.
void noteOtherFolders(int parent, const std::vector<PatchFolder>& folders,
                      const std::set<std::string>& catalogueFolders) {
  constexpr size_t kNamed = 10;
  std::string names;
  size_t others = 0;
  for (const PatchFolder& f : folders) {
    if (catalogueFolders.contains(f.name)) continue;
    if (++others > kNamed) continue;
    names += (names.empty() ? "" : ", ") + visibleText(f.name);
    if (holdsNoFile(parent, f.name)) names += " (empty)";
  }
  if (others == 0) return;
  if (others > kNamed) names += " and " + std::to_string(others - kNamed) + " more";
  out("Note: also packing folders that this catalogue does not name: " + names + "\n");
}

void sayNotPacked(const std::string& shown) {
  out("  [ERROR] Not packed: another run of velkaris-rhel-airgap is using this folder: " +
      visibleText(shown) + "\n");
}

// The archive is replaced, as wanted; the administrator learns what was there.
void noteReplacedArchive(int folder) {
  struct stat st;
  if (::fstatat(folder, kPatchArchiveName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return;
  struct tm local;
  char when[32] = "";
  if (::localtime_r(&st.st_mtime, &local) != nullptr)
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
  out(std::string("Note: replacing the existing ") + kPatchArchiveName + " (" +
      formatBytes(static_cast<uint64_t>(st.st_size)) + ", modified " + when + ")\n");
}

}  // namespace

bool compressPatchDirectories(const WorkFolder& folder,
                              const std::set<std::string>* catalogueFolders) {
  auto listed = patchFolderNames(folder);
  if (!listed.ok()) {
    out("Error reading output directory for compression: " + visibleText(listed.err.text()) + "\n");
    return false;
  }
  const std::vector<std::string>& names = listed.value;
  if (names.empty()) {
    out("No patch directories found to compress.\n");
    return true;
  }

  std::vector<PatchFolder> folders;
  std::vector<std::string> busy;
  for (const std::string& name : names) {
    if (heldByAnotherRun(folder.fd, name))
      busy.push_back(joinPath(folder.shown, name));
    else
      folders.push_back({name, joinPath(folder.shown, name)});
  }
  const std::string count = std::to_string(folders.size());
  out("\n");
  if (!folders.empty()) {
    if (catalogueFolders) noteOtherFolders(folder.fd, folders, *catalogueFolders);
    noteReplacedArchive(folder.fd);
    out("Compressing " + count + " patch directories into " + kPatchArchiveName + "...\n");
  }
  for (const std::string& shown : busy) {
    sayNotPacked(shown);
  }
  if (folders.empty()) return false;

  std::vector<std::string> shownDirs;
  shownDirs.reserve(folders.size());
  for (const PatchFolder& f : folders) shownDirs.push_back(f.shown);
  const AddFolder add = [&](ZipWriter& zw, size_t i) {
    return packPatchFolder(zw, folder.fd, folder.shown, folders[i]);
  };
  // The status line only estimates: it counts the folders by their full paths.
  const Error failed =
      writeBatchZip(folder.fd, kPatchArchiveName, joinPath(folder.shown, kPatchArchiveName),
                    shownDirs, shownDirs, add);
  // Taken by another run between the count and its turn: not in the archive.
  size_t packed = 0;
  for (const PatchFolder& f : folders) {
    if (!f.taken) {
      ++packed;
      continue;
    }
    sayNotPacked(f.shown);
  }
  if (failed) {
    out(std::string("  [ERROR] Failed to create ") + kPatchArchiveName + ": " +
        visibleText(failed.text()) + "\n");
    out("  Source directories were not deleted.\n");
    return false;
  }
  for (const PatchFolder& f : folders) {
    if (f.taken) continue;
    if (Error e = removePatchFolder(folder.fd, f))
      out("  [WARN] Failed to delete directory " + visibleText(f.shown) + ": " +
          visibleText(e.text()) + "\n");
  }
  out("[OK] Patch archive created: " + visibleText(folder.shown) + "/" + kPatchArchiveName + " (" +
      std::to_string(packed) + " directories compressed)\n");
  return busy.empty() && packed == folders.size();
}

Error createBatchZip(const std::string& zipPath, const std::vector<std::string>& dirs,
                     const std::string& basePath) {
  const AddFolder add = [&](ZipWriter& zw, size_t i) { return addDirToZip(zw, dirs[i], basePath); };
  return writeBatchZip(AT_FDCWD, zipPath, zipPath, dirs, dirs, add);
}

}  // namespace vlkr::patch
