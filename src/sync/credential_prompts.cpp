#include "sync/credential_prompts.h"

#include <optional>
#include <string>

#include "common/out.h"
#include "common/text.h"
#include "config/satellite_config.h"
#include "satellite/server_address.h"
#include "sync/sync_workflow.h"

namespace vlkr {

namespace {

// Offers the saved record. Empty when it was not used; else the job's outcome.
std::optional<bool> reuseSavedCredentials(LineReader& reader, const Settings& settings,
                                          const WorkFolder& folder) {
  const std::string answer =
      readInput(reader, "Existing configuration found. Use saved credentials? (y/n): ");
  if (trimSpace(toLowerAscii(answer)) != "y") return std::nullopt;
  auto loaded = config::LoadConfig(folder);
  if (!loaded.ok()) {
    out("Error loading config: " + visibleText(loaded.err.text()) + "\n");
    out("Please re-enter credentials.\n");
    return std::nullopt;
  }
  out("Using saved credentials for server: " + visibleText(loaded.value.ServerURL) + "\n");
  return performSatelliteSync(loaded.value, settings, folder);
}

// The file stores text as UTF-8: other bytes would come back changed (as
// U+FFFD) and the server would get another name or password than typed.
bool storableExactly(const std::string& answer, const char* what) {
  if (isValidUtf8(answer)) return true;
  out(std::string("Error: ") + what +
      " is not valid UTF-8 text and cannot be stored exactly; nothing was saved.\n");
  return false;
}

}  // namespace

bool handleSatelliteSync(LineReader& reader, const Settings& settings, const WorkFolder& folder) {
  out("\n--- Red Hat Satellite Metadata Sync ---\n");
  out(settings.satelliteRequests.warning);
  out(settings.retries.warning);
  if (config::ConfigFileExists(folder)) {
    if (const std::optional<bool> done = reuseSavedCredentials(reader, settings, folder))
      return *done;
  }

  const std::string url(trimSpace(
      readInput(reader, "Enter Satellite Server URL (e.g., https://satellite.example.com): ")));
  if (url.empty()) {
    out("Error: Server URL cannot be empty.\n");
    return false;
  }
  config::SatelliteConfig cfg;
  cfg.ServerURL = std::string(trimTrailingSlashes(url));
  // Refused here, before a password is typed and saved for an address that
  // the sync would refuse anyway.
  if (Error e = satellite::RequireHttps(cfg.ServerURL)) {
    out("Error: " + visibleText(e.text()) + "\n");
    return false;
  }

  cfg.Username = std::string(trimSpace(readInput(reader, "Enter Satellite Username: ")));
  if (cfg.Username.empty()) {
    out("Error: Username cannot be empty.\n");
    return false;
  }
  if (!storableExactly(cfg.Username, "the user name")) return false;
  cfg.Password = std::string(trimSpace(readPassword(reader, "Enter Satellite Password: ")));
  if (cfg.Password.empty()) {
    out("Error: Password cannot be empty.\n");
    return false;
  }
  if (!storableExactly(cfg.Password, "the password")) return false;

  if (Error e = config::SaveConfig(folder, cfg)) {
    out("Error saving configuration: " + visibleText(e.text()) + "\n");
    return false;
  }
  // What goes on is always the record as read back from the file.
  auto loadedCfg = config::LoadConfig(folder);
  if (!loadedCfg.ok()) {
    out("Error verifying saved configuration: " + visibleText(loadedCfg.err.text()) + "\n");
    return false;
  }
  return performSatelliteSync(loadedCfg.value, settings, folder);
}

}  // namespace vlkr
