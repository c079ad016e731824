/*
 * Turns the server address, user name and password into JSON, seals it with the credentials key
 * and writes it below the work folder's descriptor; loading does the reverse. The key and the JSON
 * text stay in local buffers guarded by Wiped, while the loaded password goes to the caller in
 * plain form.
 */
#include "config/satellite_config.h"

#include <openssl/crypto.h>

#include "common/atomic_file.h"
#include "common/files.h"
#include "common/out.h"
#include "config/cipher.h"
#include "config/credentials_key.h"
#include "json/json.h"

namespace vlkr::config {

namespace {

// Wipes a secret-bearing buffer when it goes out of scope.
struct Wiped {
  // A reference, so the string must be declared before its guard: the guard is then destroyed
  // first, while the string still exists.
  std::string& s;
  ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

// {"server_url":"…","username":"…","password":"…"}, compact, all three keys always.
std::string marshalConfig(const SatelliteConfig& cfg) {
  std::string out = "{\"server_url\":";
  json::appendQuoted(out, cfg.ServerURL);
  out += ",\"username\":";
  json::appendQuoted(out, cfg.Username);
  out += ",\"password\":";
  json::appendQuoted(out, cfg.Password);
  out += '}';
  return out;
}

// Member names match exactly first, then without regard to case; unknown
// members are skipped; null leaves a field as it is.
Error unmarshalConfig(std::string_view text, SatelliteConfig* cfg) {
  // The order matches fields below: the index from matchField picks the target, so a new name
  // needs its field at the same position.
  static const std::vector<std::string_view> names = {"server_url", "username", "password"};
  std::string* fields[] = {&cfg->ServerURL, &cfg->Username, &cfg->Password};
  return json::decodeWith(text, [&](json::Reader& r) -> Error {
    if (r.isNull()) return {};
    return r.readObject([&](std::string_view name) -> Error {
      const int i = json::Reader::matchField(name, names);
      if (i < 0) {
        r.skip();
        return {};
      }
      if (r.isNull()) return {};
      return r.readString(fields[i]);
    });
  });
}

}  // namespace

Error SaveConfig(const WorkFolder& folder, const SatelliteConfig& cfg) {
  std::string jsonData = marshalConfig(cfg);
  Wiped wipeJson{jsonData};
  // Key and sealing come before the write, so a failure in either leaves an existing file as it
  // was.
  auto key = credentialsKey();
  if (!key.ok()) return Error::wrap("failed to encrypt config", key.err);
  Wiped wipeKey{key.value};
  auto encrypted = encrypt(jsonData, key.value);
  if (!encrypted.ok()) return Error::wrap("failed to encrypt config", encrypted.err);
  if (Error e = writeFileAtomicallyBelow(folder.fd, kConfigFile, encrypted.value, 0600)) {
    return Error::wrap("failed to write config file", e);
  }
  out("Configuration saved successfully.\n");
  return {};
}

Result<SatelliteConfig> LoadConfig(const WorkFolder& folder) {
  // Read before the key is asked for, so a folder with no saved config does not cause a key file
  // to be made.
  auto content = readWholeFileAt(folder.fd, kConfigFile);
  if (!content.ok()) {
    if (content.err.isNotFound()) {
      return Error::make("config file not found; please run satellite metadata sync first");
    }
    return Error::wrap("failed to read config file", content.err);
  }
  auto key = credentialsKey();
  if (!key.ok()) return Error::wrap("failed to decrypt config", key.err);
  Wiped wipeKey{key.value};
  auto decrypted = decrypt(content.value, key.value);
  if (!decrypted.ok()) return Error::wrap("failed to decrypt config", decrypted.err);
  Wiped wipePlain{decrypted.value};
  SatelliteConfig cfg;
  if (Error e = unmarshalConfig(decrypted.value, &cfg)) {
    return Error::wrap("failed to unmarshal config", e);
  }
  return cfg;
}

// Tells nothing about whether the file opens with the current key; a failed stat of whatever kind
// gives false.
bool ConfigFileExists(const WorkFolder& folder) {
  return statAt(folder.fd, kConfigFile).ok();
}

}  // namespace vlkr::config
