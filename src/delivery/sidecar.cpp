/*
 * Computes a file's SHA-256 and reads the digest that its sidecar states; comparing the two is
 * left to the caller. Both come as 64 lower-case hex digits, so plain string equality is enough.
 * Reads interrupted by a signal are tried again, and other failures come back as errors.
 */
#include "delivery/sidecar.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "common/c_handle.h"
#include "common/fd.h"
#include "common/paths.h"
#include "common/text.h"

namespace vlkr::delivery {

namespace {

constexpr size_t kDigestHexDigits = 64;
constexpr size_t kMaxSidecarBytes = 4096;

// A single character that is no hex digit gives "", which the length test in readSidecar then
// refuses.
std::string toLowerHex(std::string_view s) {
  std::string lower = toLowerAscii(s);
  for (char c : lower)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  return lower;
}

}  // namespace

// This moves the descriptor's offset and, on success, leaves it at the end of the file, so whoever
// reads on from the same descriptor must seek first.
Result<std::string> fileSha256(int fd, const std::string& shown) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return Error::fromErrno(errno, "seek", shown);
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return Error::make("sha256: cannot start the digest");
  std::string buf(size_t{256} * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "read", shown);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1)
      return Error::make("sha256: digest failed");
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return Error::make("sha256: digest failed");
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

Result<std::string> readSidecar(int dir, const std::string& name, const std::string& shownDir) {
  const std::string sidecar = name + ".sha256";
  const std::string shown = joinPath(shownDir, sidecar);
  FileDescriptor fd(::openat(dir, sidecar.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno(errno, "open", shown);
  // The loop ends at the end of the file or after 4097 bytes, so a huge sidecar is not taken into
  // memory whole. One read may return less than asked, hence the loop.
  std::string text(kMaxSidecarBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "read", shown);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  const std::string_view line = trimSpace(text);
  const std::string digest = toLowerHex(line.substr(0, kDigestHexDigits));
  // substr throws when its start lies past the end, hence the length test.
  const std::string_view rest = line.size() > kDigestHexDigits ? line.substr(kDigestHexDigits) : "";
  // The separator is tested before substr(2), so two characters are sure to be there. The rest
  // must equal the name exactly, so a second line or a path in front of the name is refused.
  if (digest.size() != kDigestHexDigits || (!rest.starts_with("  ") && !rest.starts_with(" *")) ||
      rest.substr(2) != name)
    return Error::make(shown + ": not a checksum line for " + name);
  return digest;
}

}  // namespace vlkr::delivery
