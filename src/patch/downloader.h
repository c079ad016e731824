// The patch file downloader: every file of a list of patches fetched over
// HTTPS into <folder>/<patch name>/<language code>/<file name>, each
// reported with its MD5. Several files are fetched at once (the caller's
// transfers, from VELKARIS_DOWNLOADS) over one pool of kept-alive connections, yet everything
// printed and every file left on disk is what a one-at-a-time run would give:
// the lines come in catalogue order with the same counters, folders are
// created in catalogue order, and an entry whose file path runs through (or
// is) the file of an earlier unfinished entry waits for it. Per-file failures
// are printed and the run goes on; only a failure to start is returned.
// Names that would leave the output directory, or that hold a NUL byte, are
// refused before anything is created or requested; folders and files are
// created through ConfinedDir, so a symbolic link already below the job's
// folder is never followed. A download is stored whole or not at all: it
// goes to a temporary in the job's folder and takes its name only once
// complete and on disk.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/work_folder.h"
#include "net/https_client.h"
#include "net/retry_rules.h"
#include "patch/catalogue.h"
#include "patch/download_tally.h"

namespace vlkr::patch {

// Where the client certificate lives (PEM chain, certificate first) and its
// PEM key. Both paths must be non-empty for a certificate to be loaded.
struct SSLConfig {
  std::string ClientCertPath;
  std::string ClientKeyPath;
};

// sslConfig may be null: no client certificate. transfers: how many files
// at once, at least 1. A file that fails for a reason that may pass is tried
// again by retry's rules (see net::RetryingTransfers), each retry told in
// its place as an "[WARN]" line; it resumes where it broke when it can.
Result<DownloadTally> DownloadPatchesWithSSL(const std::vector<PatchDetail>& patches,
                                             const WorkFolder& folder, const SSLConfig* sslConfig,
                                             size_t transfers = 4,
                                             const net::Timeouts& timeouts = {},
                                             const net::RetryPolicy& retry = {});

}  // namespace vlkr::patch
