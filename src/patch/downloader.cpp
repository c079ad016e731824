/*
 * Sets up a download job, runs it and prints its total. The job's folder is opened first, then the
 * client certificate is loaded, then a connection pool is built with it, and a retry layer over
 * that pool is handed to DownloadRun for the fetching. A folder or pool that cannot be had ends
 * the job before any file is requested, while a certificate that fails to load costs only a
 * warning.
 */
#include "patch/downloader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "common/out.h"
#include "common/text.h"
#include "net/retrying_transfers.h"
#include "net/transfer_pool.h"
#include "patch/confined_dir.h"
#include "patch/download_run_internal.h"

namespace vlkr::patch {

namespace {

// The subscription tools keep the key readable by root alone: the usual
// reason an administrator's own run cannot read it.
void hintRootOnly(const Error& err, const SSLConfig& sslConfig) {
  // For root a refusal has some cause other than the file's owner, so the hint would mislead.
  if (err.sysErrno() != EACCES || ::geteuid() == 0) return;
  // (A path with a NUL byte never gets here: it is refused before any open.)
  const bool keyDenied = ::access(sslConfig.ClientKeyPath.c_str(), R_OK) != 0 && errno == EACCES;
  // If access() does not report the key as denied, the certificate is taken to be the file that
  // was refused.
  out(std::string("  Hint: only root can read the client ") + (keyDenied ? "key" : "certificate") +
      ": run job 2 as root (sudo ./velkaris-rhel-airgap).\n");
}

// When the year does not fit struct tm, gmtime_r fails and the text stays empty, so the caller
// prints its message without a date.
std::string utcDate(int64_t seconds) {
  const auto t = static_cast<time_t>(seconds);
  struct tm when;
  char text[32] = "";
  if (::gmtime_r(&t, &when) != nullptr)
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &when);
  return text;
}

// A certificate outside its validity loads, but the CDN refuses it.
void warnIfNotValidNow(const net::ClientCert& cert) {
  const int64_t now = ::time(nullptr);
  constexpr const char* kRenew =
      "; subscription-manager renews the host's certificates "
      "(subscription-manager refresh).\n";
  // A zero bound skips its check. With notBefore 1000 and notAfter 2000, a clock at 2000 passes,
  // 2001 warns of expiry and 999 warns of the clock.
  if (cert.notAfter != 0 && now > cert.notAfter) {
    out("  Warning: the client certificate expired on " + utcDate(cert.notAfter) + kRenew);
  } else if (cert.notBefore != 0 && now < cert.notBefore) {
    out("  Warning: the client certificate is not valid before " + utcDate(cert.notBefore) +
        " (it ends " + utcDate(cert.notAfter) + "): check the host's clock" + kRenew);
  }
}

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
    hintRootOnly(loaded.err, *sslConfig);
    return false;
  }
  *cert = std::move(loaded.value);
  out("  SSL client certificate loaded successfully.\n");
  // A pair outside its dates still counts as loaded and is still given to the pool.
  warnIfNotValidNow(*cert);
  return true;
}

// Entries without a URL count too, so this is what the catalogue lists, not what can be requested.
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

  // Declared ahead of the pool, which is given its address, so that it is destroyed after the
  // pool.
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
  // Files that failed still give an ok result; the caller has to look at the tally's failed count.
  return tally;
}

}  // namespace vlkr::patch
