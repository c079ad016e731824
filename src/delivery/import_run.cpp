/*
 * Drives one import or check from the locks to the exit status. runImport resolves the folder,
 * takes the locks and hands a Run to importFrom, which finds the packages, stages each in a
 * temporary folder and then installs or reviews what was staged. The Account in Run is the shared
 * state: each step adds its counts and reasons, lastWord prints them, and an empty list of reasons
 * is what makes the exit status 0. With checkOnly a scratch folder takes the place of the cache
 * root and the delivery folder, and neither dnf nor the lock on the repos folder is involved.
 */
#include "delivery/import_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "common/atomic_file.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/folder_lock.h"
#include "common/out.h"
#include "common/paths.h"
#include "common/temporary_folder.h"
#include "common/text.h"
#include "delivery/account.h"
#include "delivery/dnf_host.h"
#include "delivery/metadata_install.h"
#include "delivery/package_check.h"
#include "delivery/patch_review.h"

namespace vlkr::delivery {

namespace {

constexpr const char* kReposDir = "/etc/yum.repos.d";
constexpr size_t kDeliveryDigits = 12;

// Where --check unpacks: the administrator's TMPDIR when it is absolute,
// else /var/tmp (RPMs can be larger than a /tmp in memory).
std::string checkScratchParent() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') return tmp;
  return "/var/tmp";
}

Result<FileDescriptor> openFolder(const std::string& path) {
  // c_str() would end at an embedded NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos) return refuseNul("open", path);
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno(errno, "open", path);
  return fd;
}

// The folder's absolute path as the system resolves it, for the printed
// lines and the install command.
Result<std::string> absoluteFolder(const std::string& folder) {
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) return Error::fromErrno(errno, "realpath", folder);
  std::string path(real);
  std::free(real);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
  return path;
}

// What mends a refusal: a package that is not what was written must cross
// the gap again; a failure of this host (a system error: no room, no
// permission) needs mending here.
enum class Fix { ByItsCause, CarryAgain, MendHere };

void refused(const FoundPackage& p, const Error& why, Account* account, Fix fix = Fix::ByItsCause) {
  out("  [ERROR] " + p.name + (p.sha256.empty() ? "" : " (SHA-256: " + p.sha256 + ")") + ": " +
      visibleText(why.text()) + "\n");
  // An error that carries an errno came from a system call on this host, so it asks for mending
  // here; one without is blamed on the package. Callers name the Fix themselves where that rule
  // would mislead, as stageMetadata does when dnf does not answer.
  if (fix == Fix::ByItsCause) fix = why.sysErrno() != 0 ? Fix::MendHere : Fix::CarryAgain;
  if (fix == Fix::CarryAgain)
    out("    Carry " + p.name + " and " + p.name + ".sha256 over again.\n");
  else
    out("    Nothing of it was installed: mend the cause and run the import again.\n");
  // The reason recorded here is what turns the exit status to 1 at the end of the run.
  account->reasons.push_back(p.name + " was refused");
}

void accepted(const FoundPackage& p, Account* account) {
  out("  [OK] " + p.name + " (SHA-256: " + p.sha256 + ")\n");
  ++account->packagesVerified;
}

// Sidecar and readability; false after the [ERROR] line.
bool arrivedWhole(int dir, const std::string& shownDir, const FoundPackage& p, Account* account) {
  if (p.unread) {
    // Judged before the sidecar: a package that could not be read has no digest to compare.
    refused(p, p.unread, account);
    return false;
  }
  if (Error e = checkSidecar(dir, shownDir, p)) {
    refused(p, e, account);
    return false;
  }
  return true;
}

struct Run {
  // A reference, so the request must outlive the Run.
  const ImportRequest& request;
  std::string folder;  // absolute
  // Borrowed from the folder lock in runImport, which stays alive until importFrom has returned.
  int folderFd = -1;
  Account account;
};

void lastWord(const Run& run) {
  const Account& a = run.account;
  out("\nSummary:\n");
  out("  Packages verified: " + std::to_string(a.packagesVerified) + " of " +
      std::to_string(a.packagesFound) + "\n");
  out("  Repositories usable: " + std::to_string(a.repositoriesUsable) + " of " +
      std::to_string(a.repositories) + "\n");
  out("  RPMs: " + std::to_string(a.rpmsTrusted) + " signed by a trusted key, " +
      std::to_string(a.rpmsKeyMissing) + " by a key this host lacks, " +
      std::to_string(a.rpmsUnsigned) + " unsigned, " + std::to_string(a.rpmsBad) + " bad\n");
  out("  Updates ready to install: " + std::to_string(a.updates) + "\n");
  // Reasons alone decide between the good and the bad ending; the counts above are for reading and
  // are not compared here.
  if (a.reasons.empty()) {
    out(run.request.checkOnly ? "\nCheck complete: everything arrived whole.\n"
                              : "\nImport complete.\n");
    return;
  }
  out(run.request.checkOnly ? "\nCheck found problems:\n" : "\nImport incomplete:\n");
  for (const std::string& r : a.reasons) out("  - " + r + "\n");
}

// A package checked and unpacked, waiting for its step.
struct Staged {
  // Empty until the package is unpacked, so it may be dereferenced only after stageMetadata or
  // stagePatches returned true.
  std::optional<TemporaryFolder> folder;
  Metadata metadata;         // the air-gap package's
  FileDescriptor cacheRoot;  // install: the cache root the folder lies in
  DnfHost dnf;
};

// Where a package is unpacked: the check's scratch folder, or a folder
// beside its final place (the cache root, the delivery folder).
Result<TemporaryFolder> stagingFor(const std::optional<TemporaryFolder>& checkScratch, int dir,
                                   const std::string& shown) {
  // A set checkScratch wins, and dir and shown are then ignored; this is why stageMetadata can
  // leave its parent at -1 in a check.
  if (checkScratch) return TemporaryFolder::create(checkScratch->fd(), checkScratch->path());
  return TemporaryFolder::create(dir, shown);
}

// The air-gap package; dnf is asked first, as it decides the cache root.
bool stageMetadata(Run& run, const FoundPackage& p,
                   const std::optional<TemporaryFolder>& checkScratch, Staged* staged) {
  if (!arrivedWhole(run.folderFd, run.folder, p, &run.account)) return false;
  int parent = -1;
  std::string shownParent;
  // A check stages in the scratch folder and never learns the cache root, so it also works where
  // dnf cannot be run.
  if (!checkScratch) {
    auto dnf = detectDnf();
    if (!dnf.ok()) {
      // MendHere is given outright because the fault lies with this host's dnf, even when the
      // error carries no errno; carrying the package over again would not help.
      refused(p, Error::wrap("cannot tell where this host's dnf reads its cache", dnf.err),
              &run.account, Fix::MendHere);
      return false;
    }
    staged->dnf = dnf.value;
    // The cache root may not exist yet on a host where dnf has cached nothing.
    if (Error e = makeDirs(dnf.value.cacheRoot, 0755)) {
      refused(p, e, &run.account);
      return false;
    }
    auto root = openFolder(dnf.value.cacheRoot);
    if (!root.ok()) {
      refused(p, root.err, &run.account);
      return false;
    }
    staged->cacheRoot = std::move(root.value);
    // Done before this run's own staging folder is created in the same place, so that one cannot
    // be among the leftovers.
    removeStaleTemporaryFolders(staged->cacheRoot.get());
    parent = staged->cacheRoot.get();
    shownParent = dnf.value.cacheRoot;
  }
  auto folder = stagingFor(checkScratch, parent, shownParent);
  if (!folder.ok()) {
    refused(p, folder.err, &run.account);
    return false;
  }
  // The staging folder serves both as scratch for the inner archive and as the destination of the
  // cache folders.
  auto m = unpackMetadata(p, folder.value.fd(), folder.value.path(), folder.value.fd(),
                          folder.value.path());
  if (!m.ok()) {
    refused(p, m.err, &run.account);
    return false;
  }
  // Reached only after the sidecar matched and the unpacking succeeded, so a package counts as
  // verified once its contents are out as well.
  accepted(p, &run.account);
  staged->metadata = std::move(m.value);
  staged->folder = std::move(folder.value);
  return true;
}

bool stagePatches(Run& run, const FoundPackage& p,
                  const std::optional<TemporaryFolder>& checkScratch, Staged* staged) {
  if (!arrivedWhole(run.folderFd, run.folder, p, &run.account)) return false;
  auto folder = stagingFor(checkScratch, run.folderFd, run.folder);
  if (!folder.ok()) {
    refused(p, folder.err, &run.account);
    return false;
  }
  // The list of top folders it returns is not used here; reviewPatches gets the open folder
  // instead.
  auto unpacked = unpackPatches(p, folder.value.fd(), folder.value.path());
  if (!unpacked.ok()) {
    refused(p, unpacked.err, &run.account);
    return false;
  }
  accepted(p, &run.account);
  staged->folder = std::move(folder.value);
  return true;
}

void importPatches(Run& run, const FoundPackage& p, Staged& staged) {
  if (run.request.checkOnly) {
    out("\nPatches (judged in a temporary folder, not kept):\n");
    reviewPatches(staged.folder->fd(), staged.folder->path(), false, &run.account);
    return;
  }
  // Named by the archive's digest: two days never mix, and the same archive
  // twice gives the same folder, unpacked afresh.
  const std::string name = "vlkr-patches-" + p.sha256.substr(0, kDeliveryDigits);
  const std::string delivery = joinPath(run.folder, name);
  out("\nUnpacking the patches into: " + visibleText(delivery) + "\n");
  // Until this succeeds the patches lie under a temporary name, so a failed unpacking does not
  // appear under the delivery name.
  if (Error e = staged.folder->replace(name)) {
    out("  [ERROR] " + visibleText(e.text()) + "\n");
    run.account.reasons.push_back("the patches could not be unpacked into " +
                                  visibleText(delivery));
    return;
  }
  // Judged through the folder it unpacked, whatever has become of the name since.
  reviewPatches(staged.folder->fd(), delivery, true, &run.account);
}

// Locks taken; the rest of the run.
int importFrom(Run& run) {
  FoundPackage metadata, patches;
  // findPackage is also true for a package that is there but unreadable. Such a package counts as
  // found and is refused during staging, instead of passing for absent.
  const bool haveMetadata = findPackage(run.folderFd, run.folder, kMetadataPackage, &metadata);
  const bool havePatches = findPackage(run.folderFd, run.folder, kPatchPackage, &patches);
  if (!haveMetadata && !havePatches) {
    out(std::string("Error: neither ") + kMetadataPackage + " nor " + kPatchPackage + " is in " +
        visibleText(run.folder) + "\n");
    return 1;
  }
  run.account.packagesFound = (haveMetadata ? 1 : 0) + (havePatches ? 1 : 0);
  // Set only for a check; its being empty is how the staging functions know that this is an
  // install.
  std::optional<TemporaryFolder> checkScratch;
  if (run.request.checkOnly) {
    const std::string parent = checkScratchParent();
    auto parentFd = openFolder(parent);
    auto scratch = parentFd.ok() ? TemporaryFolder::create(parentFd.value.get(), parent)
                                 : Result<TemporaryFolder>(parentFd.err);
    if (!scratch.ok()) {
      out("Error: no temporary folder to check in: " + visibleText(scratch.err.text()) + "\n");
      return 1;
    }
    checkScratch = std::move(scratch.value);
  }
  out((run.request.checkOnly ? "Checking (nothing is installed): " : "Importing from: ") +
      visibleText(run.folder) + "\n");
  out("\nChecking the packages...\n");
  // Both packages are staged before either is installed. One being refused does not hold back the
  // other, but its reason still makes the exit status 1.
  Staged stagedMetadata, stagedPatches;
  const bool metadataWhole =
      haveMetadata && stageMetadata(run, metadata, checkScratch, &stagedMetadata);
  const bool patchesWhole = havePatches && stagePatches(run, patches, checkScratch, &stagedPatches);
  if (metadataWhole) {
    if (run.request.checkOnly)
      reviewMetadata(stagedMetadata.metadata, stagedMetadata.folder->fd(), &run.account);
    else
      installMetadata(stagedMetadata.metadata, stagedMetadata.dnf, stagedMetadata.cacheRoot.get(),
                      stagedMetadata.folder->fd(), &run.account);
  }
  if (patchesWhole) importPatches(run, patches, stagedPatches);
  lastWord(run);
  return run.account.reasons.empty() ? 0 : 1;
}

}  // namespace

int runImport(const ImportRequest& request) {
  Run run{request, {}, -1, {}};
  // Resolved first, so that the lock, the messages and the delivery path all use the same absolute
  // path, even for the default ".".
  auto folder = absoluteFolder(request.folder);
  if (!folder.ok()) {
    out("Error: " + visibleText(folder.err.text()) + "\n");
    return 1;
  }
  run.folder = folder.value;
  // Asked before any lock is taken; a check needs no root here.
  if (!request.checkOnly && ::geteuid() != 0) {
    out(std::string("Error: import installs into ") + kReposDir +
        " and the dnf cache: run it as root, or add --check to verify only.\n");
    return 1;
  }
  // Held in a local variable to the end of the function, and so throughout importFrom; it also
  // owns the descriptor that Run borrows.
  auto lock = lockFolder(run.folder);
  if (!lock.ok()) {
    out(isBusy(lock.err) ? "Error: another run of velkaris-rhel-airgap is using this folder: " +
                               visibleText(run.folder) + "\n"
                         : "Error: cannot lock the folder: " + visibleText(lock.err.text()) + "\n");
    return 1;
  }
  // The lock call can succeed without an open folder; unopened then says why.
  if (!lock.value.dir.valid()) {
    out("Error: cannot open the folder: " + visibleText(lock.value.unopened.text()) + "\n");
    return 1;
  }
  run.folderFd = lock.value.dir.get();
  // Declared outside the block so that the lock lasts for the whole run and not just for the
  // cleaning up below.
  std::optional<FolderLock> reposLock;
  if (!request.checkOnly) {
    // One import at a time, and never beside job 1's install stage: both
    // rewrite the repo file and the dnf cache.
    auto repos = lockFolder(kReposDir);
    if (!repos.ok()) {
      out(std::string("Error: ") +
          (isBusy(repos.err) ? std::string("another run is using ") + kReposDir
                             : visibleText(repos.err.text())) +
          "\n");
      return 1;
    }
    reposLock = std::move(repos.value);
    // Leftovers are removed only where the lock is really held. Without it they could be the
    // working files of another run.
    if (reposLock->held) removeStaleTemporaries(reposLock->dir.get());
    if (lock.value.held) removeStaleTemporaryFolders(run.folderFd);
  }
  return importFrom(run);
}

}  // namespace vlkr::delivery
