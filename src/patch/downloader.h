// The patch file downloader: every file of a list of patches fetched over
// HTTPS into <outputDir>/<patch name>/<language code>/<file name>, each
// reported with its MD5. One client serves the whole call, so each server's
// connection is kept alive across files. Per-file failures are printed and
// the loop goes on; only a failure to start is returned. Names that would
// leave the output directory, or that hold a NUL byte, are refused before
// anything is created or requested; folders and files are created through
// ConfinedDir, so a symbolic link already below the output directory is
// never followed. A download is stored whole or not at all: it goes to a
// temporary in the output directory and takes its name only when complete.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"
#include "net/https_client.h"
#include "patch/catalogue.h"
#include "patch/confined_dir.h"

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

// Internal to this module (the downloader and tests only).
//
// GET url into file (a place below dir), streamed into a temporary that is
// created only on status 200 and renamed over file once the body is whole.
// Returns the body's MD5 as 32 lowercase hex digits ("error" when the digest
// could not be made).
Result<std::string> downloadFile(net::HttpsClient& client, const std::string& url,
                                 const ConfinedDir& dir, const BelowPath& file);

}  // namespace vlkr::patch
