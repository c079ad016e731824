// Root only. Each step either ends the stage with one line or lets it go on;
// the cache commands always all run, and their failures are warnings.
#include "sync/install_stage.h"

#include <unistd.h>

#include "common/atomic_file.h"
#include "common/files.h"
#include "common/folder_lock.h"
#include "common/out.h"
#include "common/text.h"
#include "sync/airgap_package.h"
#include "sync/cache_archive.h"
#include "sync/export_files.h"
#include "sync/run_command.h"

namespace vlkr {
namespace {

constexpr const char* kReposDir = "/etc/yum.repos.d/";
constexpr mode_t kInstalledRepoMode = 0644;

struct CacheCommand {
  const char* announce;
  const char* program;
  std::vector<std::string> args;
  const char* warning;
  bool failureCounts;  // dnf module reset fails on hosts without modules: that is normal
  const char* onlyWhereExists = nullptr;  // run only on hosts that have this folder
};

// The stale-folder removal is the only command run through a shell: bash
// expands the pattern. A dnf5 host's cache root (Fedora 41 and later; RHEL's
// dnf is dnf 4) gets its own removal.
const std::vector<CacheCommand>& cacheCommands() {
  static const std::vector<CacheCommand> commands = {
      {"\nRunning: dnf module reset '*' -y\n",
       "dnf",
       {"module", "reset", "*", "-y"},
       "Warning: dnf module reset failed: ",
       false},
      {"\nRunning: rm -rf /var/cache/dnf/*-vlkr-cache-*\n",
       "bash",
       {"-c", "rm -rf /var/cache/dnf/*-vlkr-cache-*"},
       "Warning: failed to remove stale vlkr-cache directories: ",
       true},
      {"\nRunning: rm -rf /var/cache/libdnf5/*-vlkr-cache-*\n",
       "bash",
       {"-c", "rm -rf /var/cache/libdnf5/*-vlkr-cache-*"},
       "Warning: failed to remove stale vlkr-cache directories: ",
       true,
       kDnf5CacheDir},
      {"\nRunning: yum clean all\n",
       "yum",
       {"clean", "all"},
       "Warning: yum clean all failed: ",
       true},
      {"\nRunning: yum --disablerepo=* --enablerepo=*-vlkr-cache makecache\n",
       "yum",
       {"--disablerepo=*", "--enablerepo=*-vlkr-cache", "makecache"},
       "Warning: yum makecache failed: ",
       true},
  };
  return commands;
}

// Copies the local repo file into place; false (after saying why) on failure.
bool installRepoFile(const WorkFolder& folder) {
  Result<std::string> data = readWholeFileAt(folder.fd, kRepoFile);
  if (!data.ok()) {
    out(std::string("\nError reading ") + kRepoFile + ": " + visibleText(data.err.text()) + "\n");
    return false;
  }
  if (Error err = writeFileAtomically(kInstalledRepoPath, data.value, kInstalledRepoMode)) {
    out(std::string("\nError copying repo file to ") + kInstalledRepoPath + ": " +
        visibleText(err.text()) + "\n");
    return false;
  }
  out(std::string("\nRepo file copied to: ") + kInstalledRepoPath + "\n");
  return true;
}

// All commands always run; false when one whose failure counts failed.
bool refreshCache() {
  bool ok = true;
  for (const CacheCommand& cmd : cacheCommands()) {
    if (cmd.onlyWhereExists && statPath(cmd.onlyWhereExists).isNotFound()) continue;
    out(cmd.announce);
    if (Error err = runCommand(cmd.program, cmd.args)) {
      out(cmd.warning + visibleText(err.text()) + "\n");
      if (cmd.failureCounts) ok = false;
    }
  }
  out("\nDone! Repository cache has been refreshed.\n");
  return ok;
}

}  // namespace

bool installRepoAndRefreshCache(const WorkFolder& folder, const std::vector<std::string>& repoIds,
                                bool repositoriesFileWritten) {
  if (::getuid() != 0) {
    out("\nNot running as root. Skipping repo installation and cache refresh.\n");
    out("To install the repo file and refresh cache, run this application as root:\n");
    out("  sudo ./velkaris-rhel-airgap\n");
    return true;
  }
  if (Error err = statPath(kReposDir); err && err.isNotFound()) {
    out(std::string("\n") + kReposDir + " does not exist. Skipping repo installation.\n");
    return false;
  }
  // Two job runs from different folders would both rewrite the installed
  // copy and the dnf cache; the lock also makes the clean-up below safe.
  auto lock = lockFolder(kReposDir);
  if (!lock.ok()) {
    out(std::string("\nError: ") +
        (isBusy(lock.err) ? std::string("another run is using ") + kReposDir
                          : visibleText(lock.err.text())) +
        "\n");
    return false;
  }
  if (lock.value.held) removeStaleTemporaries(lock.value.dir.get());
  if (!installRepoFile(folder)) return false;
  const bool refreshed = refreshCache();
  Result<bool> cacheArchived = createDnfCacheArchive(folder, repoIds);
  if (!cacheArchived.ok()) {
    out("\nError creating DNF cache archive: " + visibleText(cacheArchived.err.text()) + "\n");
    return false;
  }
  if (Error err = createAirgapPackage(folder, {repositoriesFileWritten, cacheArchived.value})) {
    out("\nError creating airgap package: " + visibleText(err.text()) + "\n");
    return false;
  }
  return refreshed;
}

}  // namespace vlkr
