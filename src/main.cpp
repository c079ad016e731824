// Entry: prints the menu, reads one choice, runs exactly one action.
#include "common/out.h"
#include "common/text.h"
#include "console/line_reader.h"
#include "patch/download_workflow.h"
#include "sync/credential_prompts.h"

namespace vlkr {

void printMainMenu() {
  const char* rule = "============================================\n";
  out(rule);
  out("   Velkaris RHEL Air-Gap Utility\n");
  out(rule);
  out("  1. Red Hat Satellite Metadata Sync\n");
  out("  2. Download Patch\n");
  out("  3. Exit\n");
  out(rule);
}

}  // namespace vlkr

int main() {
  using namespace vlkr;
  LineReader reader(0);
  printMainMenu();
  const std::string choice(trimSpace(readInput(reader, "Enter your choice: ")));
  if (choice == "1") {
    handleSatelliteSync(reader);
    out("\n");
  } else if (choice == "2") {
    handleDownloadPatch(reader);
    out("\n");
  } else if (choice == "3") {
    out("Exiting. Goodbye!\n");
  } else {
    out("Invalid choice. Please enter 1, 2, or 3.\n");
    out("\n");
  }
  flushOut();
  return 0;
}
