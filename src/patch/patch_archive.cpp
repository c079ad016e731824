#include "patch/patch_archive.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>

#include "archive/archive_file.h"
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

// A patch folder of this run: opened once and locked, so that the folder
// packed and removed is the one no other run holds.
struct PatchFolder {
  std::string name;    // its name in the working folder
  std::string shown;   // its full path, for messages
  FileDescriptor dir;  // holds the lock
  Error openErr;       // why it could not be opened: the walk's error for it
};

using AddFolder = std::function<Error(ZipWriter& zw, size_t i)>;

// The archive at zipPath (named shownZip in write errors) from the folders
// shownDirs, each added by add. meterPaths are what the live meter counts.
Error writeBatchZip(int base, const std::string& zipPath, const std::string& shownZip,
                    const std::vector<std::string>& shownDirs,
                    const std::vector<std::string>& meterPaths, const AddFolder& add,
                    std::string* digest = nullptr) {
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
                       .digest = digest,
                       .createContext = "failed to create zip file"},
                      addFolders);
}

// Every patch folder stays open (and locked) until it is removed, each walk
// holds up to kMaxTreeDepth more: the soft limit on open files is raised
// toward the hard one when the usual 1,024 would not do. The downloads are
// over by now, so nothing of this run still waits on descriptors with select().
void allowOpenFolders(size_t folders) {
  constexpr rlim_t kSpare = 256 + 2 * kMaxTreeDepth;
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t want = static_cast<rlim_t>(folders) + kSpare;
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

// Opens and locks the folder; false when another run holds it.
bool takePatchFolder(int parent, PatchFolder& f) {
  f.dir.reset(::openat(parent, f.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!f.dir.valid()) {
    f.openErr = Error::fromErrno(errno, "open", f.shown);
    return true;
  }
  Error e = lockOpenFolder(f.dir.get(), f.shown);
  if (isBusy(e)) return false;
  f.openErr = e;
  return true;
}

// Whether the tree of the open folder dir holds no file, only folders or
// nothing. Links are not followed; what cannot be read counts as holding
// something.
bool holdsNoFile(int dir, size_t depth = 0) {
  if (depth >= kMaxTreeDepth) return false;
  auto entries = listDirAt(dir, "");
  if (!entries.ok()) return false;
  return std::all_of(entries.value.begin(), entries.value.end(), [&](const DirEntry& e) {
    if (e.type != EntryType::Dir) return false;
    const FileDescriptor sub(
        ::openat(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return sub.valid() && holdsNoFile(sub.get(), depth + 1);
  });
}

// Packing every PCH- folder is wanted, but the administrator learns which
// ones came from elsewhere (an earlier, interrupted run) before carrying them.
void noteOtherFolders(const std::vector<PatchFolder>& folders,
                      const std::set<std::string>& catalogueFolders) {
  constexpr size_t kNamed = 10;
  std::string names;
  size_t others = 0;
  for (const PatchFolder& f : folders) {
    if (catalogueFolders.contains(f.name)) continue;
    if (++others > kNamed) continue;
    names += (names.empty() ? "" : ", ") + visibleText(f.name);
    if (f.dir.valid() && holdsNoFile(f.dir.get())) names += " (empty)";
  }
  if (others == 0) return;
  if (others > kNamed) names += " and " + std::to_string(others - kNamed) + " more";
  out("Note: also packing folders that this catalogue does not name: " + names + "\n");
}

// The archive is replaced, as wanted; the administrator learns what was there.
void noteReplacedArchive(int folder) {
  const std::string earlier = regularFileSummary(folder, kPatchArchiveName);
  if (earlier.empty()) return;
  out(std::string("Note: replacing the existing ") + kPatchArchiveName + " (" + earlier + ")\n");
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

  allowOpenFolders(names.size());
  std::vector<PatchFolder> folders;
  std::vector<std::string> busy;
  for (const std::string& name : names) {
    PatchFolder f{name, joinPath(folder.shown, name), FileDescriptor(), Error()};
    if (takePatchFolder(folder.fd, f))
      folders.push_back(std::move(f));
    else
      busy.push_back(f.shown);
  }
  const std::string count = std::to_string(folders.size());
  out("\n");
  if (!folders.empty()) {
    if (catalogueFolders) noteOtherFolders(folders, *catalogueFolders);
    noteReplacedArchive(folder.fd);
    out("Compressing " + count + " patch directories into " + kPatchArchiveName + "...\n");
  }
  for (const std::string& shown : busy) {
    out("  [ERROR] Not packed: another run of velkaris-rhel-airgap is using this folder: " +
        visibleText(shown) + "\n");
  }
  if (folders.empty()) return false;

  std::vector<std::string> shownDirs;
  shownDirs.reserve(folders.size());
  for (const PatchFolder& f : folders) shownDirs.push_back(f.shown);
  const AddFolder add = [&](ZipWriter& zw, size_t i) {
    const PatchFolder& f = folders[i];
    if (f.openErr) return f.openErr;
    return addOpenDirToZip(zw, f.dir.get(), f.shown, folder.shown);
  };
  // The status line only estimates: it counts the folders by their full paths.
  std::string digest;
  if (Error e =
          writeBatchZip(folder.fd, kPatchArchiveName, joinPath(folder.shown, kPatchArchiveName),
                        shownDirs, shownDirs, add, &digest)) {
    out(std::string("  [ERROR] Failed to create ") + kPatchArchiveName + ": " +
        visibleText(e.text()) + "\n");
    out("  Source directories were not deleted.\n");
    return false;
  }
  for (const PatchFolder& f : folders) {
    if (Error e = removeTreeAt(folder.fd, f.name, f.shown))
      out("  [WARN] Failed to delete directory " + visibleText(f.shown) + ": " +
          visibleText(e.text()) + "\n");
  }
  out("[OK] Patch archive created: " + visibleText(folder.shown) + "/" + kPatchArchiveName + " (" +
      count + " directories compressed)\n");
  out(digestLine(digest, std::string(kPatchArchiveName) + ".sha256"));
  return busy.empty();
}

Error createBatchZip(const std::string& zipPath, const std::vector<std::string>& dirs,
                     const std::string& basePath) {
  const AddFolder add = [&](ZipWriter& zw, size_t i) { return addDirToZip(zw, dirs[i], basePath); };
  return writeBatchZip(AT_FDCWD, zipPath, zipPath, dirs, dirs, add);
}

}  // namespace vlkr::patch
