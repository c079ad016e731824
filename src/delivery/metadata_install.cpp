/*
 * Puts staged cache folders and the repo file where dnf reads them, then reports on each
 * repository; for a check it reports on the staged folders alone. The order in installMetadata
 * matters: new caches first, then the repo file that names them, then removal of the caches no
 * longer wanted, and last the questions to dnf. The folders are reached through open descriptors,
 * and paths such as dnf.cacheRoot serve the messages. Both entry points count repositories in the
 * shared Account, where each unusable one leaves a reason.
 */
#include "delivery/metadata_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "common/atomic_file.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/out.h"
#include "common/paths.h"
#include "common/temporary_folder.h"
#include "common/text.h"
#include "delivery/entry_rules.h"
#include "sync/install_stage.h"

namespace vlkr::delivery {

namespace {

constexpr mode_t kRepoFileMode = 0644;
constexpr size_t kMaxRepomdBytes = size_t{4} << 20;

// The cache folders of id among the package's (names "<id>-<hash>") that
// hold metadata: a failed makecache leaves an empty folder behind, which
// job 1 packs all the same. dir holds the folders.
std::vector<std::string> foldersOf(const Metadata& m, const std::string& id, int dir) {
  std::vector<std::string> folders;
  for (const std::string& f : m.cacheFolders) {
    struct stat st;
    // One id at a time, so a folder is credited to the repository whose id precedes its hash
    // exactly and not to one with a similar name. A repomd.xml that is a symbolic link does not
    // count, as the link is not followed.
    if (isCacheFolderName(f, {id}) &&
        ::fstatat(dir, (f + "/repodata/repomd.xml").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      folders.push_back(f);
  }
  return folders;
}

std::string dateOf(int cacheRootFd, const std::string& folder) {
  FileDescriptor fd(::openat(cacheRootFd, (folder + "/repodata/repomd.xml").c_str(),
                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // The date is an extra on the printed line: a file that cannot be opened gives "" and the
  // repository stays usable.
  if (!fd.valid()) return "";
  // Sized to the 4 MiB cap at once and cut to what was read; bytes beyond the cap are not looked
  // at.
  std::string text(kMaxRepomdBytes, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    // End of file and a read error both stop here, and the date is sought in what has arrived so
    // far.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return metadataDate(text);
}

void countRepository(bool usable, const std::string& id, Account* account) {
  ++account->repositories;
  if (usable)
    ++account->repositoriesUsable;
  else
    account->reasons.push_back("repository " + id + " is not usable");
}

// Moves each staged cache folder into the root; false after the first failure.
bool swapCaches(const Metadata& m, const DnfHost& dnf, int cacheRootFd, int stagedFd) {
  // all_of stops at the first false, so the folders after a failed one are not touched. A package
  // without cache folders gives true, and the repo file is still written.
  return std::ranges::all_of(m.cacheFolders, [&](const std::string& folder) {
    if (Error e = swapFolderInto(stagedFd, cacheRootFd, folder, dnf.cacheRoot)) {
      out("  [ERROR] " + visibleText(e.text()) + "\n");
      return false;
    }
    out("  Cache installed: " + joinPath(dnf.cacheRoot, folder) + "\n");
    return true;
  });
}

// Earlier "*-vlkr-cache-*" folders that this package no longer holds. dnf's
// own files of similar names (<repo id>.solv) are not folders and stay.
void removeEarlierCaches(const Metadata& m, const DnfHost& dnf, int cacheRootFd) {
  auto list = listDirAt(cacheRootFd, dnf.cacheRoot);
  if (!list.ok()) {
    // Trouble in this step is a warning without a reason in the account, so leftover caches do not
    // change the exit status.
    out("  Warning: earlier caches not removed: " + visibleText(list.err.text()) + "\n");
    return;
  }
  const std::set<std::string> current(m.cacheFolders.begin(), m.cacheFolders.end());
  for (const DirEntry& e : list.value) {
    // The hyphen after "cache" is part of the match: "x-vlkr-cache-" and a hash is found,
    // "x-vlkr-cache" alone is not. Temporary names are skipped because this run's own staging
    // folder lies in the same root.
    if (e.type != EntryType::Dir || e.name.find("-vlkr-cache-") == std::string::npos ||
        current.contains(e.name) || e.name.starts_with(kTemporaryPrefix))
      continue;
    const std::string shown = joinPath(dnf.cacheRoot, visibleText(e.name));
    // The removal uses the raw name; the one made printable is for the messages and might not
    // match the folder on disk.
    if (Error err = removeTreeAt(cacheRootFd, e.name, shown))
      out("  Warning: failed to remove earlier cache " + shown + ": " + visibleText(err.text()) +
          "\n");
    else
      out("  Removed earlier cache: " + shown + "\n");
  }
}

void askEveryRepository(const Metadata& m, int cacheRootFd, Account* account) {
  for (const std::string& id : m.ids) {
    // The folders do not decide usability, which is dnf's answer. They explain a failure and
    // supply the date.
    const std::vector<std::string> folders = foldersOf(m, id, cacheRootFd);
    const RepoState state = askRepository(id);
    countRepository(state.usable, id, account);
    if (!state.usable) {
      std::string line = "  [ERROR] " + id + ": not usable: " + visibleText(state.why);
      if (folders.empty()) line += " (the package holds no cache for it)";
      out(line + "\n");
      continue;
    }
    std::string line =
        "  [OK] " + id + ": usable, " + std::to_string(state.packages) + " package(s)";
    // With several folders for one id, the date comes from the first in the package's list.
    const std::string date = folders.empty() ? "" : dateOf(cacheRootFd, folders.front());
    if (!date.empty()) line += ", metadata of " + date;
    out(line + "\n");
  }
  out("  " + std::to_string(account->repositoriesUsable) + " of " +
      std::to_string(account->repositories) + " repositories usable.\n");
}

}  // namespace

void installMetadata(const Metadata& m, const DnfHost& dnf, int cacheRootFd, int stagedFd,
                     Account* account) {
  out(std::string("\nInstalling the repository metadata (") + (dnf.dnf5 ? "dnf5" : "dnf 4") +
      " on this host)...\n");
  bool installed = swapCaches(m, dnf, cacheRootFd, stagedFd);
  // The repo file is written only after each cache was swapped in, so a failed swap does not leave
  // a new repo file pointing at caches that are not there.
  if (installed) {
    if (Error e = writeFileAtomically(kInstalledRepoPath, m.repoFile, kRepoFileMode)) {
      out(std::string("  [ERROR] Repo file not installed: ") + visibleText(e.text()) + "\n");
      installed = false;
    } else {
      out(std::string("  Repo file installed: ") + kInstalledRepoPath + "\n");
    }
  }
  if (!installed) {
    // Returning here leaves the repositories uncounted and dnf unasked; this one reason stands for
    // all of them.
    account->reasons.push_back("the repository metadata was not installed");
    return;
  }
  // Kept until the new repo file is in place, because the previous one may still rely on these
  // folders.
  removeEarlierCaches(m, dnf, cacheRootFd);
  out("\nAsking dnf about each repository (cache only)...\n");
  askEveryRepository(m, cacheRootFd, account);
}

void reviewMetadata(const Metadata& m, int stagedFd, Account* account) {
  out("\nRepository metadata (checked, not installed):\n");
  for (const std::string& id : m.ids) {
    const std::vector<std::string> folders = foldersOf(m, id, stagedFd);
    // Usable means less here than after an install: the package holds a repomd.xml for the id, but
    // dnf has not tried to read it.
    countRepository(!folders.empty(), id, account);
    if (folders.empty())
      out("  [ERROR] " + id + ": the package holds no cache for it\n");
    else
      out("  [OK] " + id + ": cache " + folders.front() + "\n");
  }
  out("  " + std::to_string(account->repositoriesUsable) + " of " +
      std::to_string(account->repositories) + " repositories have a cache.\n");
}

}  // namespace vlkr::delivery
