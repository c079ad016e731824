// The encrypted credentials file "satellite_config.enc" in the run's working
// folder (reached through its descriptor): the Satellite address, user name
// and password sealed with AES-256-GCM under the deployment's credentials key.
#pragma once

#include <string>

#include "common/error.h"
#include "common/work_folder.h"

namespace vlkr::config {

inline constexpr const char* kConfigFile = "satellite_config.enc";

struct SatelliteConfig {
  std::string ServerURL;
  std::string Username;
  std::string Password;
};

Error SaveConfig(const WorkFolder& folder, const SatelliteConfig& cfg);
Result<SatelliteConfig> LoadConfig(const WorkFolder& folder);
bool ConfigFileExists(const WorkFolder& folder);

}  // namespace vlkr::config
