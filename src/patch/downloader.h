// The patch file downloader: every file of a list of patches fetched over
// HTTPS into <outputDir>/<patch name>/<language code>/<file name>, each
// reported with its MD5. One client serves the whole call, so each server's
// connection is kept alive across files. Per-file failures are printed and
// the loop goes on; only a failure to start is returned. Paths that would
// leave the output directory are refused before anything is created or
// requested, and folders and files are created through ConfinedDir, so a
// symbolic link already below the output directory is never followed.
#pragma once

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

// sslConfig may be null: no client certificate.
Error DownloadPatchesWithSSL(const std::vector<PatchDetail>& patches, const std::string& outputDir,
                             const SSLConfig* sslConfig);

// Internal to this module (the downloader and tests only).
//
// The folder and file path of one entry, before the confinement check.
std::string folderPathFor(const std::string& outputDir, const PatchDetail& patch,
                          const DownloadFileDetail& file);
std::string filePathFor(const std::string& folderPath, const DownloadFileDetail& file);
// True when path lies strictly below outputDir, compared lexically.
bool isInsideOutputDir(const std::string& outputDir, const std::string& path);
// GET url into outputPath (a path below dir), streamed; the file is created
// or truncated only on status 200.
Error downloadFile(net::HttpsClient& client, const std::string& url, const ConfinedDir& dir,
                   const std::string& outputPath);
// The digest of filePath (below dir) as 32 lowercase hex digits, or "error"
// when the file cannot be opened or read.
std::string computeMD5(const ConfinedDir& dir, const std::string& filePath);

}  // namespace vlkr::patch
