#include "sync/credential_prompts.h"

#include <string>

#include "common/out.h"
#include "common/text.h"
#include "config/satellite_config.h"
#include "sync/sync_workflow.h"

namespace vlkr {

namespace {

// Offers the saved record; true when it was accepted and handed on.
bool reuseSavedCredentials(LineReader& reader) {
  const std::string answer =
      readInput(reader, "Existing configuration found. Use saved credentials? (y/n): ");
  if (trimSpace(toLowerAscii(answer)) != "y") return false;
  auto loaded = config::LoadConfig();
  if (!loaded.ok()) {
    out("Error loading config: " + loaded.err.text() + "\n");
    out("Please re-enter credentials.\n");
    return false;
  }
  out("Using saved credentials for server: " + loaded.value.ServerURL + "\n");
  performSatelliteSync(loaded.value);
  return true;
}

}  // namespace

void handleSatelliteSync(LineReader& reader) {
  out("\n--- Red Hat Satellite Metadata Sync ---\n");
  if (config::ConfigFileExists() && reuseSavedCredentials(reader)) return;

  const std::string url(trimSpace(
      readInput(reader, "Enter Satellite Server URL (e.g., https://satellite.example.com): ")));
  if (url.empty()) {
    out("Error: Server URL cannot be empty.\n");
    return;
  }
  config::SatelliteConfig cfg;
  cfg.ServerURL = std::string(trimTrailingSlashes(url));

  cfg.Username = std::string(trimSpace(readInput(reader, "Enter Satellite Username: ")));
  if (cfg.Username.empty()) {
    out("Error: Username cannot be empty.\n");
    return;
  }
  cfg.Password = std::string(trimSpace(readPassword(reader, "Enter Satellite Password: ")));
  if (cfg.Password.empty()) {
    out("Error: Password cannot be empty.\n");
    return;
  }

  if (Error e = config::SaveConfig(cfg)) {
    out("Error saving configuration: " + e.text() + "\n");
    return;
  }
  // What goes on is always the record as read back from the file.
  auto loadedCfg = config::LoadConfig();
  if (!loadedCfg.ok()) {
    out("Error verifying saved configuration: " + loadedCfg.err.text() + "\n");
    return;
  }
  performSatelliteSync(loadedCfg.value);
}

}  // namespace vlkr
