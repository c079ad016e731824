/*
 * Takes the 32-byte key from the environment or from a key file, and makes that file when it does
 * not exist. A non-empty variable decides alone: a malformed one is an error and does not fall
 * back to the file. For the file, keyFromFile reads, creates if missing and reads again, so it
 * returns what is on disk and not what this process generated. Both sources go through
 * decodeHexKey.
 */
#include "config/credentials_key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/fd.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"

namespace vlkr::config {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 64 hex digits to 32 bytes; false on any other text.
bool decodeHexKey(std::string_view text, std::string* key) {
  // *key is written on success only. Digits pair up high half first: "a3" gives 10 << 4 | 3 =
  // 0xA3.
  if (text.size() != kKeySize * 2) return false;
  std::string k(kKeySize, '\0');
  for (size_t i = 0; i < kKeySize; ++i) {
    const int hi = hexDigit(text[2 * i]);
    const int lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      OPENSSL_cleanse(k.data(), k.size());
      return false;
    }
    k[i] = static_cast<char>(hi << 4 | lo);
  }
  *key = std::move(k);
  return true;
}

// An empty HOME counts as unset; the user database is then asked for the real user id, and ""
// means no home was found.
std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// Writes a fresh key file. It is written under a temporary name and linked
// into place, so two runs racing here both end up with the same key.
Error createKeyFile(const std::string& path) {
  const std::string dir = dirName(path);
  if (Error e = makeDirs(dir, 0700)) return e;
  unsigned char raw[kKeySize];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error::make("random source: cannot read 32 bytes");
  std::string text =
      hexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw)) + "\n";
  OPENSSL_cleanse(raw, sizeof raw);

  // In the same folder as the final name, since a hard link cannot cross file systems. mkstemp
  // puts the real name into tmp, which the later steps use.
  std::string tmp = joinPath(dir, ".credentials.key.XXXXXX");
  FileDescriptor created(::mkstemp(tmp.data()));  // mode 0600
  if (!created.valid()) {
    OPENSSL_cleanse(text.data(), text.size());
    return Error::fromErrno(errno, "create", tmp);
  }
  // On disk before it gets its name: an empty key file after a power loss
  // would make every later run fail.
  Error err = writeAllTo(created.get(), text, tmp);
  OPENSSL_cleanse(text.data(), text.size());
  if (!err && ::fsync(created.get()) != 0) err = Error::fromErrno(errno, "fsync", tmp);
  if (Error closed = created.close(tmp); !err) err = closed;
  // link does not replace an existing file, as rename would. EEXIST means another run was first
  // and counts as success: its key stands and the caller reads it.
  if (!err && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    err = Error::fromErrno(errno, "link", path);
  }
  ::unlink(tmp.c_str());
  return err;
}

Result<std::string> keyFromFile(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content.ok() && content.err.isNotFound()) {
    if (Error e = createKeyFile(path)) return Error::wrap("cannot create credentials key file", e);
    content = readWholeFile(path);
  }
  if (!content.ok()) return Error::wrap("cannot read credentials key file", content.err);
  std::string_view text = content.value;
  // One line end is allowed; a second one, or a "\r", after the 64 digits makes the length wrong
  // and the text is refused.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string key;
  const bool ok = decodeHexKey(text, &key);
  // Wiped after decoding, as text is a view into this buffer.
  OPENSSL_cleanse(content.value.data(), content.value.size());
  if (!ok) return Error::make("credentials key file " + path + " does not hold 64 hex digits");
  return key;
}

}  // namespace

std::string credentialsKeyPath() {
  std::string base;
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') {
    base = x;
  } else {
    const std::string home = homeDir();
    if (home.empty()) return "";
    base = joinPath(home, ".config");
  }
  return joinPath(base, "velkaris-rhel-airgap", "credentials.key");
}

Result<std::string> credentialsKey() {
  if (const char* env = std::getenv(kKeyEnv); env && *env) {
    std::string key;
    if (!decodeHexKey(env, &key)) {
      return Error::make(std::string(kKeyEnv) + " does not hold 64 hex digits");
    }
    return key;
  }
  const std::string path = credentialsKeyPath();
  if (path.empty()) return Error::make("no home folder for the credentials key file");
  return keyFromFile(path);
}

}  // namespace vlkr::config
