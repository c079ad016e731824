#include "patch/download_workflow.h"

#include "common/out.h"

namespace vlkr {

void handleDownloadPatch(LineReader& reader) {
  (void)reader;
  out("\n--- Download Patch ---\n");
}

}  // namespace vlkr
