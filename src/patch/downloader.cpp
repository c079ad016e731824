#include "patch/downloader.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/files.h"
#include "common/out.h"
#include "common/paths.h"

namespace vlkr::patch {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0666;

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

#if OPENSSL_VERSION_NUMBER >= 0x30000000L
struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
// MD5 here is a checksum shown to the user, not a security function; asking
// outside the FIPS provider keeps it working on hosts in FIPS mode.
std::unique_ptr<EVP_MD, MdFree> md5Algorithm() {
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", "-fips");
  if (!md) md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return std::unique_ptr<EVP_MD, MdFree>(md);
}
#endif

// Loads the client certificate pair when both paths are given; prints the
// outcome. Returns whether cert holds a usable pair.
bool loadClientCertificate(const SSLConfig* sslConfig, net::ClientCert* cert) {
  if (!sslConfig || sslConfig->ClientCertPath.empty() || sslConfig->ClientKeyPath.empty())
    return false;
  auto loaded = net::loadClientCert(sslConfig->ClientCertPath, sslConfig->ClientKeyPath);
  if (!loaded.ok()) {
    out("  Warning: Failed to load SSL client certificate: " + loaded.err.text() + "\n");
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

std::string folderPathFor(const std::string& outputDir, const PatchDetail& patch,
                          const DownloadFileDetail& file) {
  return joinPath(outputDir, patch.Name, std::to_string(file.LangCode));
}

std::string filePathFor(const std::string& folderPath, const DownloadFileDetail& file) {
  return joinPath(folderPath, file.FileName);
}

bool isInsideOutputDir(const std::string& outputDir, const std::string& path) {
  return liesBelow(outputDir, path);
}

Error downloadFile(net::HttpsClient& client, const std::string& url, const ConfinedDir& dir,
                   const std::string& outputPath) {
  FileDescriptor file;
  Error createErr;
  auto onStatus = [&](const net::Response& response) {
    if (response.status != 200) return false;  // an existing file stays untouched
    auto opened = dir.openFile(outputPath, O_RDWR | O_CREAT | O_TRUNC, kFileMode);
    if (!opened.ok()) {
      createErr = opened.err;
      return false;
    }
    file = std::move(opened.value);
    return true;
  };
  auto onBody = [&](std::string_view chunk) { return writeAll(file.get(), chunk, outputPath); };

  const auto outcome = client.get(url, {}, onStatus, onBody);
  if (!outcome.gotResponse) return Error::wrap("HTTP GET failed", outcome.err);
  if (outcome.response.status != 200)
    return Error::make("server returned status " + std::to_string(outcome.response.status));
  if (createErr) return Error::wrap("failed to create file", createErr);
  if (outcome.err) return Error::wrap("failed to write file", outcome.err);
  return {};  // the descriptor closes here; a close failure is not reported
}

std::string computeMD5(const ConfinedDir& dir, const std::string& filePath) {
  auto opened = dir.openFile(filePath, O_RDONLY);
  if (!opened.ok()) return "error";
  const FileDescriptor file = std::move(opened.value);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  const auto md = md5Algorithm();
  if (!ctx || !md || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) return "error";
#else
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return "error";
#endif
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  for (;;) {
    const ssize_t n = ::read(file.get(), buf.get(), 1 << 20);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "error";
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1) return "error";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return "error";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

Error DownloadPatchesWithSSL(const std::vector<PatchDetail>& patches, const std::string& outputDir,
                             const SSLConfig* sslConfig) {
  if (Error e = makeDirs(outputDir, kDirMode))
    return Error::wrap("failed to create output directory", e);
  auto dir = ConfinedDir::open(outputDir);
  if (!dir.ok()) return Error::wrap("failed to create output directory", dir.err);

  net::ClientCert cert;
  const bool haveCert = loadClientCertificate(sslConfig, &cert);
  auto client = net::HttpsClient::create(haveCert ? &cert : nullptr);
  if (!client.ok()) return Error::wrap("failed to create HTTP client", client.err);

  const size_t totalFiles = countFiles(patches);
  size_t downloaded = 0;
  for (const auto& patch : patches) {
    out("\nProcessing patch: " + patch.Name + " - " + patch.Title + "\n");
    for (const auto& file : patch.DownloadFileDetails) {
      if (file.URL.empty()) {
        out("  [SKIP] " + file.FileName + " - no download URL\n");
        continue;
      }
      const std::string folder = folderPathFor(outputDir, patch, file);
      const std::string path = filePathFor(folder, file);
      if (!isInsideOutputDir(outputDir, folder) || !isInsideOutputDir(outputDir, path)) {
        const std::string& refused = isInsideOutputDir(outputDir, folder) ? path : folder;
        out("  [ERROR] Download failed: refusing path outside the output directory: " + refused +
            "\n");
        continue;
      }
      if (Error e = dir.value.makeDirs(folder, kDirMode)) {
        out("  [ERROR] Failed to create directory " + folder + ": " + e.text() + "\n");
        continue;
      }
      out("  Downloading: " + file.FileName + " ...\n");
      flushOut();
      if (Error e = downloadFile(*client.value, file.URL, dir.value, path)) {
        out("  [ERROR] Download failed: " + e.text() + "\n");
        continue;
      }
      const std::string md5 = computeMD5(dir.value, path);
      ++downloaded;
      out("  [OK] " + file.FileName + " (MD5: " + md5 + ") [" + std::to_string(downloaded) + "/" +
          std::to_string(totalFiles) + "]\n");
    }
  }
  out("\nDownload complete. " + std::to_string(downloaded) + "/" + std::to_string(totalFiles) +
      " files downloaded to: " + outputDir + "\n");
  return {};
}

}  // namespace vlkr::patch
