#include "patch/download_workflow.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/out.h"
#include "common/text.h"
#include "host/redhat_repo.h"
#include "patch/below_path.h"
#include "patch/catalogue.h"
#include "patch/downloader.h"
#include "patch/patch_archive.h"
#include "sync/job_settings.h"

namespace vlkr {

namespace {

constexpr const char* kRedHatPlatform = "UNIX_RED_HAT";
constexpr size_t kTitleBytes = 45;

bool isRedHatPatch(const patch::PatchDetail& p) {
  return p.Platform == kRedHatPlatform;
}

void printPatchListing(const std::vector<patch::PatchDetail>& patches) {
  out(padRight("No.", 6) + " " + padRight("Patch ID", 20) + " " + padRight("Platform", 15) + " " +
      padRight("Arch", 10) + " Title\n");
  out(std::string(100, '-') + "\n");
  // Line by line: a listing of many patches never sits in memory whole.
  std::string line;
  for (size_t i = 0; i < patches.size(); ++i) {
    const auto& p = patches[i];
    line.clear();
    line += padRight(std::to_string(i + 1), 6);
    line += ' ';
    line += padRight(visibleText(p.Name), 20);
    line += ' ';
    line += padRight(visibleText(p.Platform), 15);
    line += ' ';
    line += padRight(visibleText(p.Arch), 10);
    line += ' ';
    line += visibleText(cutBytes(p.Title, kTitleBytes, "..."));
    line += '\n';
    out(line);
  }
  out("\n");
}

// The client certificate pair named by redhat.repo, when it names both.
std::optional<patch::SSLConfig> clientCertificateConfig() {
  bool notFound = false;
  const auto sslKeys = parseRedhatRepo(kRedhatRepoPath, &notFound);
  if (notFound) {
    out("  Hint: register this host (subscription-manager register) for the Red Hat CDN to "
        "accept its downloads.\n");
  }
  const auto cert = sslKeys.find("sslclientcert");
  const auto key = sslKeys.find("sslclientkey");
  if (cert == sslKeys.end() || key == sslKeys.end()) {
    out("  Warning: SSL client certificate/key not found in redhat.repo.\n");
    out("  Downloads may fail if Red Hat CDN requires authentication.\n");
    return std::nullopt;
  }
  out("  Using SSL client cert: " + visibleText(cert->second) + "\n");
  out("  Using SSL client key:  " + visibleText(key->second) + "\n");
  return patch::SSLConfig{cert->second, key->second};
}

// A path as a shell would take it, not as it is used: starting with "~",
// or wrapped in quotes (pasted from a file manager).
bool shellWouldChange(std::string_view path) {
  if (path.starts_with('~')) return true;
  return path.size() >= 2 && (path.front() == '\'' || path.front() == '"') &&
         path.back() == path.front();
}

// "a, b, c", or "none" for no names; outside text made visible.
std::string memberList(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + visibleText(name);
  return list;
}

// The top folders this catalogue's patches download into.
std::set<std::string> catalogueFolders(const std::vector<patch::PatchDetail>& patches) {
  std::set<std::string> names;
  for (const auto& p : patches) {
    auto folder = patch::BelowPath::resolve(".", {p.Name});
    if (folder.ok()) names.insert(folder.value.parts().front());
  }
  return names;
}

// The last word of a run that left files behind: how many of all, which and
// why. A run that stored every file prints nothing here.
void printMissingFiles(const std::vector<patch::PatchDetail>& patches,
                       const Result<patch::DownloadTally>& tally) {
  std::vector<patch::MissingFile> startFailed;
  size_t totalFiles = 0, withURL = 0;
  for (const auto& p : patches) {
    for (const auto& f : p.DownloadFileDetails) {
      ++totalFiles;
      withURL += f.URL.empty() ? 0 : 1;
      // Nothing began: every file is missing, for the reason the run could not start.
      if (!tally.ok()) {
        startFailed.push_back({p.Name, std::string(f.FileName),
                               f.URL.empty() ? "no download URL" : tally.err.text()});
      }
    }
  }
  const auto& missing = tally.ok() ? tally.value.missing : startFailed;
  if (missing.empty()) return;
  out("\nNot downloaded: " + std::to_string(missing.size()) + " of " + std::to_string(totalFiles) +
      " files\n");
  for (const auto& m : missing) {
    out("  " + visibleText(m.patch) + ": " + visibleText(m.file) + ": " + visibleText(m.reason) +
        "\n");
  }
  const size_t downloaded = tally.ok() ? tally.value.downloaded : 0;
  if (downloaded == 0 && withURL > 0)
    out("Nothing was downloaded: the patch archive holds no downloaded file.\n");
}

}  // namespace

bool handleDownloadPatch(LineReader& reader, const Settings& settings, const WorkFolder& folder) {
  out("\n--- Download Patch ---\n");
  out(settings.downloads.warning);
  out(settings.retries.warning);
  const std::string patchFilePath(trimSpace(readInput(reader, "Enter path to patch JSON file: ")));
  if (patchFilePath.empty()) {
    out("Error: Patch file path cannot be empty.\n");
    return false;
  }
  // Only "does not exist" ends the job here; other status failures show up
  // when the file is read.
  if (Error e = statPath(patchFilePath); e && e.isNotFound()) {
    out("Error: File not found: " + visibleText(patchFilePath) + "\n");
    if (shellWouldChange(patchFilePath))
      out("  Hint: the path is used as typed: ~ is not expanded and quotes are part of the "
          "name.\n");
    return false;
  }
  if (folder.shown.empty()) {
    out("Error: Could not determine current directory: " + visibleText(folder.shownErr.text()) +
        "\n");
    return false;
  }

  out("\nLoading patch file...\n");
  // The filter runs while loading, so the other platforms' patches are
  // counted but never held.
  patch::LoadReport report;
  auto patchInfo = patch::LoadPatchFile(patchFilePath, isRedHatPatch, &report);
  if (!patchInfo.ok()) {
    out("Error loading patch file: " + visibleText(patchInfo.err.text()) + "\n");
    return false;
  }
  const size_t total = report.decoded;
  if (total == 0) {
    out("No patches found in the file.\n");
    if (report.hasPatchList) return true;
    // Valid JSON of another kind: a script must not take it for an empty catalogue.
    out("Error: the file has no patch list (no objectList or pageSize member); top-level "
        "members: " +
        memberList(report.members) + "\n");
    return false;
  }
  const std::vector<patch::PatchDetail>& rhelPatches = patchInfo.value.ObjectList;
  out("Found " + std::to_string(total) + " total patches in the file.\n");
  out("Filtered to " + std::to_string(rhelPatches.size()) +
      " UNIX_RED_HAT patches for download.\n\n");
  if (rhelPatches.empty()) {
    out("No UNIX_RED_HAT patches found after filtering.\n");
    return true;
  }
  printPatchListing(rhelPatches);

  const std::string selection(
      trimSpace(toLowerAscii(readInput(reader, "Download all patches? (y/n): "))));
  if (selection != "y") {
    out("Download cancelled.\n");
    return true;
  }

  out("\nExtracting SSL credentials for Red Hat CDN access...\n");
  const auto sslConfig = clientCertificateConfig();
  out("\nStarting download to: " + visibleText(folder.shown) + "\n");
  auto tally = patch::DownloadPatchesWithSSL(rhelPatches, folder, sslConfig ? &*sslConfig : nullptr,
                                             static_cast<size_t>(settings.downloads.value),
                                             timeoutsFor(settings.test), retryPolicyFor(settings));
  if (!tally.ok()) out("Error during download: " + visibleText(tally.err.text()) + "\n");
  // The archive step runs whatever the downloads gave.
  const std::set<std::string> ownFolders = catalogueFolders(rhelPatches);
  const bool archived = patch::compressPatchDirectories(folder, &ownFolders);
  printMissingFiles(rhelPatches, tally);
  return tally.ok() && tally.value.failed == 0 && archived;
}

}  // namespace vlkr
