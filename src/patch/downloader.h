// The patch file downloader: every file of a list of patches fetched over
// HTTPS into <outputDir>/<patch name>/<language code>/<file name>, each
// reported with its MD5. Several files are fetched at once (VELKARIS_DOWNLOADS,
// 1-16, default 4) over one pool of kept-alive connections, yet everything
// printed and every file left on disk is what a one-at-a-time run would give:
// the lines come in catalogue order with the same counters, folders are
// created in catalogue order, and an entry whose file path runs through (or
// is) the file of an earlier unfinished entry waits for it. Per-file failures
// are printed and the run goes on; only a failure to start is returned.
// Names that would leave the output directory, or that hold a NUL byte, are
// refused before anything is created or requested; folders and files are
// created through ConfinedDir, so a symbolic link already below the output
// directory is never followed. A download is stored whole or not at all: it
// goes to a temporary in the output directory and takes its name only once
// complete and on disk.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"
#include "patch/catalogue.h"

namespace vlkr::patch {

// Where the client certificate lives (PEM chain, certificate first) and its
// PEM key. Both paths must be non-empty for a certificate to be loaded.
struct SSLConfig {
  std::string ClientCertPath;
  std::string ClientKeyPath;
};

// What a call did: files stored, and entries that printed an [ERROR] line.
struct DownloadTally {
  size_t downloaded = 0;
  size_t failed = 0;
};

// sslConfig may be null: no client certificate. With workDir, the files go
// into that folder and outputDir only names it in the printed lines.
Result<DownloadTally> DownloadPatchesWithSSL(const std::vector<PatchDetail>& patches,
                                             const std::string& outputDir,
                                             const SSLConfig* sslConfig,
                                             const std::string& workDir = "");

// Transfers at once: VELKARIS_DOWNLOADS when it holds a whole number from 1
// to 16, else 4.
size_t transfersAtOnce();

}  // namespace vlkr::patch
