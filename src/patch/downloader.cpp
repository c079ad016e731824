#include "patch/downloader.h"

#include <algorithm>

#include "common/out.h"
#include "common/text.h"
#include "net/retrying_transfers.h"
#include "net/transfer_pool.h"
#include "patch/confined_dir.h"
#include "patch/download_run_internal.h"

namespace vlkr::patch {

namespace {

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

}  // namespace

Result<DownloadTally> DownloadPatchesWithSSL(const std::vector<PatchDetail>& patches,
                                             const WorkFolder& folder, const SSLConfig* sslConfig,
                                             size_t transfers, const net::Timeouts& timeouts,
                                             const net::RetryPolicy& retry) {
  auto dir = ConfinedDir::open(folder);
  if (!dir.ok()) return Error::wrap("failed to create output directory", dir.err);

  net::ClientCert cert;
  const bool haveCert = loadClientCertificate(sslConfig, &cert);
  auto pool = net::TransferPool::create(std::max<size_t>(transfers, 1), haveCert ? &cert : nullptr,
                                        timeouts);
  if (!pool.ok()) return Error::wrap("failed to create HTTP client", pool.err);

  const size_t totalFiles = countFiles(patches);
  net::RetryingTransfers retrying(*pool.value, retry);
  DownloadTally tally = DownloadRun(patches, dir.value, retrying, totalFiles).run();
  out("\nDownload complete. " + std::to_string(tally.downloaded) + "/" +
      std::to_string(totalFiles) + " files downloaded to: " + visibleText(folder.shown) + "\n");
  return tally;
}

}  // namespace vlkr::patch
