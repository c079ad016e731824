#include "patch/downloader.h"

#include <optional>

#include "common/files.h"
#include "common/out.h"
#include "common/progress_meter.h"
#include "common/text.h"
#include "patch/md5_digest.h"

namespace vlkr::patch {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0666;

// Loads the client certificate pair when both paths are given; prints the
// outcome. Returns whether cert holds a usable pair.
bool loadClientCertificate(const SSLConfig* sslConfig, net::ClientCert* cert) {
  if (!sslConfig || sslConfig->ClientCertPath.empty() || sslConfig->ClientKeyPath.empty())
    return false;
  auto loaded = net::loadClientCert(sslConfig->ClientCertPath, sslConfig->ClientKeyPath);
  if (!loaded.ok()) {
    out("  Warning: Failed to load SSL client certificate: " + visibleText(loaded.err.text()) +
        "\n");
    out("  Proceeding without client certificate authentication.\n");
    return false;
  }
  *cert = std::move(loaded.value);
  out("  SSL client certificate loaded successfully.\n");
  return true;
}

size_t countFiles(const std::vector<PatchDetail>& patches) {
  size_t n = 0;
  for (const auto& p : patches) n += p.DownloadFileDetails.size();
  return n;
}

// A file may reach a sibling language folder ("../1/x.rpm"), never another
// patch's folder nor a file of the working directory itself (the credentials
// file, an export, an archive). A patch without a folder of its own (an
// empty name) keeps its files in a folder at least.
bool withinPatchFolder(const ConfinedDir& dir, const PatchDetail& patch, const BelowPath& file) {
  auto patchFolder = dir.resolve({patch.Name});
  if (!patchFolder.ok()) return file.parts().size() >= 2;
  const auto& p = patchFolder.value.parts();
  const auto& f = file.parts();
  return f.size() > p.size() && std::equal(p.begin(), p.end(), f.begin());
}

// One file entry with a download address; prints its lines and counts it.
void downloadEntry(net::HttpsClient& client, const ConfinedDir& dir, const PatchDetail& patch,
                   const DownloadFileDetail& file, size_t totalFiles, DownloadTally* tally) {
  const std::string lang = std::to_string(file.LangCode);
  auto folder = dir.resolve({patch.Name, lang});
  auto target = folder.ok() ? dir.resolve({patch.Name, lang, file.FileName}) : folder;
  if (!target.ok()) {
    out("  [ERROR] Download failed: " + visibleText(target.err.text()) + "\n");
    ++tally->failed;
    return;
  }
  if (!withinPatchFolder(dir, patch, target.value)) {
    out("  [ERROR] Download failed: refusing path outside the patch folder: " +
        visibleText(target.value.shown()) + "\n");
    ++tally->failed;
    return;
  }
  if (Error e = dir.makeDirs(folder.value, kDirMode)) {
    out("  [ERROR] Failed to create directory " + visibleText(folder.value.shown()) + ": " +
        visibleText(e.text()) + "\n");
    ++tally->failed;
    return;
  }
  out("  Downloading: " + visibleText(file.FileName) + " ...\n");
  flushOut();
  DownloadMeter meter(tally->downloaded + 1, totalFiles);
  client.setProgress([&meter](uint64_t got, int64_t size) { meter.update(got, size); });
  auto md5 = downloadFile(client, file.URL, dir, target.value);
  client.setProgress({});
  if (!md5.ok()) {
    out("  [ERROR] Download failed: " + visibleText(md5.err.text()) + "\n");
    ++tally->failed;
    return;
  }
  ++tally->downloaded;
  out("  [OK] " + visibleText(file.FileName) + " (MD5: " + md5.value + ") [" +
      std::to_string(tally->downloaded) + "/" + std::to_string(totalFiles) + "]\n");
}

}  // namespace

Result<std::string> downloadFile(net::HttpsClient& client, const std::string& url,
                                 const ConfinedDir& dir, const BelowPath& file) {
  std::optional<ConfinedFile> stored;
  Error createErr;
  Md5Digest digest;
  auto onStatus = [&](const net::Response& response) {
    if (response.status != 200) return false;  // an existing file stays untouched
    auto created = dir.createFile(file, kFileMode);
    if (!created.ok()) {
      createErr = created.err;
      return false;
    }
    stored.emplace(std::move(created.value));
    return true;
  };
  const std::string shown = file.shown();
  auto onBody = [&](std::string_view chunk) -> Error {
    if (Error e = writeAllTo(stored->file.fd(), chunk, shown)) return e;
    digest.update(chunk);
    return {};
  };

  // On every failure below, the temporary goes with `stored` and whatever
  // had the file's name stays as it was.
  const auto outcome = client.get(url, {}, onStatus, onBody);
  if (!outcome.gotResponse) return Error::wrap("HTTP GET failed", outcome.err);
  if (outcome.response.status != 200)
    return Error::make("server returned status " + std::to_string(outcome.response.status));
  if (createErr) return Error::wrap("failed to create file", createErr);
  if (outcome.err) return Error::wrap("failed to write file", outcome.err);
  if (Error e = stored->file.commit()) return Error::wrap("failed to write file", e);
  return digest.hex();
}

Result<DownloadTally> DownloadPatchesWithSSL(const std::vector<PatchDetail>& patches,
                                             const std::string& outputDir,
                                             const SSLConfig* sslConfig,
                                             const std::string& workDir) {
  if (workDir.empty()) {
    if (Error e = makeDirs(outputDir, kDirMode))
      return Error::wrap("failed to create output directory", e);
  }
  auto dir = ConfinedDir::open(outputDir, workDir);
  if (!dir.ok()) return Error::wrap("failed to create output directory", dir.err);

  net::ClientCert cert;
  const bool haveCert = loadClientCertificate(sslConfig, &cert);
  auto client = net::HttpsClient::create(haveCert ? &cert : nullptr);
  if (!client.ok()) return Error::wrap("failed to create HTTP client", client.err);

  const size_t totalFiles = countFiles(patches);
  DownloadTally tally;
  for (const auto& patch : patches) {
    out("\nProcessing patch: " + visibleText(patch.Name) + " - " + visibleText(patch.Title) + "\n");
    for (const auto& file : patch.DownloadFileDetails) {
      if (file.URL.empty()) {
        out("  [SKIP] " + visibleText(file.FileName) + " - no download URL\n");
        continue;
      }
      downloadEntry(*client.value, dir.value, patch, file, totalFiles, &tally);
    }
  }
  out("\nDownload complete. " + std::to_string(tally.downloaded) + "/" +
      std::to_string(totalFiles) + " files downloaded to: " + visibleText(outputDir) + "\n");
  return tally;
}

}  // namespace vlkr::patch
