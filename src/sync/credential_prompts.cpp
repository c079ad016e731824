#include "sync/credential_prompts.h"

#include "common/out.h"

namespace vlkr {

void handleSatelliteSync(LineReader& reader) {
  (void)reader;
  out("\n--- Red Hat Satellite Metadata Sync ---\n");
}

}  // namespace vlkr
