#include "config/satellite_config.h"

namespace vlkr::config {

Error SaveConfig(const SatelliteConfig& cfg) {
  (void)cfg;
  return Error::make("not implemented");
}
Result<SatelliteConfig> LoadConfig() { return Error::make("not implemented"); }
bool ConfigFileExists() { return false; }

}  // namespace vlkr::config
