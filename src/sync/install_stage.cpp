#include "sync/install_stage.h"

namespace vlkr {

void installRepoAndRefreshCache(const std::vector<std::string>& repoLabels) { (void)repoLabels; }

}  // namespace vlkr
