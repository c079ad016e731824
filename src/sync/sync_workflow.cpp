#include "sync/sync_workflow.h"

namespace vlkr {

void performSatelliteSync(const config::SatelliteConfig& cfg) { (void)cfg; }

}  // namespace vlkr
