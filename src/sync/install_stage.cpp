// Root only. Each step either ends the stage with one line or lets it go on;
// the four cache commands always all run, and their failures are warnings.
#include "sync/install_stage.h"

#include <unistd.h>

#include "archive/cache_archive.h"
#include "common/files.h"
#include "common/out.h"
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
};

// Command 2 is the only one run through a shell: bash expands the pattern.
const std::vector<CacheCommand>& cacheCommands() {
  static const std::vector<CacheCommand> commands = {
      {"\nRunning: dnf module reset '*' -y\n",
       "dnf",
       {"module", "reset", "*", "-y"},
       "Warning: dnf module reset failed: "},
      {"\nRunning: rm -rf /var/cache/dnf/*-vlkr-cache-*\n",
       "bash",
       {"-c", "rm -rf /var/cache/dnf/*-vlkr-cache-*"},
       "Warning: failed to remove stale vlkr-cache directories: "},
      {"\nRunning: yum clean all\n", "yum", {"clean", "all"}, "Warning: yum clean all failed: "},
      {"\nRunning: yum --disablerepo=* --enablerepo=*-vlkr-cache makecache\n",
       "yum",
       {"--disablerepo=*", "--enablerepo=*-vlkr-cache", "makecache"},
       "Warning: yum makecache failed: "},
  };
  return commands;
}

// Copies the local repo file into place; false (after saying why) on failure.
bool installRepoFile() {
  Result<std::string> data = readWholeFile(kRepoFile);
  if (!data.ok()) {
    out(std::string("\nError reading ") + kRepoFile + ": " + data.err.text() + "\n");
    return false;
  }
  if (Error err = writeWholeFile(kInstalledRepoPath, data.value, kInstalledRepoMode)) {
    out(std::string("\nError copying repo file to ") + kInstalledRepoPath + ": " + err.text() +
        "\n");
    return false;
  }
  out(std::string("\nRepo file copied to: ") + kInstalledRepoPath + "\n");
  return true;
}

void refreshCache() {
  for (const CacheCommand& cmd : cacheCommands()) {
    out(cmd.announce);
    if (Error err = runCommand(cmd.program, cmd.args)) out(cmd.warning + err.text() + "\n");
  }
  out("\nDone! Repository cache has been refreshed.\n");
}

}  // namespace

void installRepoAndRefreshCache(const std::vector<std::string>& repoLabels) {
  if (::getuid() != 0) {
    out("\nNot running as root. Skipping repo installation and cache refresh.\n");
    out("To install the repo file and refresh cache, run this application as root:\n");
    out("  sudo ./velkaris-rhel-airgap\n");
    return;
  }
  if (Error err = statPath(kReposDir); err && err.isNotFound()) {
    out(std::string("\n") + kReposDir + " does not exist. Skipping repo installation.\n");
    return;
  }
  if (!installRepoFile()) return;
  refreshCache();
  if (Error err = createDnfCacheArchive(repoLabels)) {
    out("\nError creating DNF cache archive: " + err.text() + "\n");
    return;
  }
  if (Error err = createAirgapPackage())
    out("\nError creating airgap package: " + err.text() + "\n");
}

}  // namespace vlkr
