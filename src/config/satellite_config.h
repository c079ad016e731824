// The encrypted credentials file "satellite_config.enc": the Satellite
// address, user name and password sealed with AES-256-GCM under the
// deployment's credentials key.
#pragma once

#include <string>

#include "common/error.h"

namespace vlkr::config {

inline constexpr const char* kConfigFile = "satellite_config.enc";

struct SatelliteConfig {
  std::string ServerURL;
  std::string Username;
  std::string Password;
};

Error SaveConfig(const SatelliteConfig& cfg);
Result<SatelliteConfig> LoadConfig();
bool ConfigFileExists();

}  // namespace vlkr::config
