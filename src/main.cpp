// Entry: prints the menu, reads one choice, runs exactly one action, and
// ends with a status that scripts can act on.
#include <csignal>
#include <exception>
#include <new>

#include "common/atomic_file.h"
#include "common/files.h"
#include "common/folder_lock.h"
#include "common/out.h"
#include "common/text.h"
#include "console/line_reader.h"
#include "patch/download_workflow.h"
#include "sync/credential_prompts.h"

namespace vlkr {

namespace {

// The exit status: 0 the job did its work (or nothing was asked of it),
// 1 it printed a failure or its report could not be written, 2 the menu
// choice was invalid.
enum ExitStatus { kDone = 0, kFailed = 1, kInvalidChoice = 2 };

using Job = bool (*)(LineReader&);

// Runs a job with the working directory locked for its whole length. Running
// out of memory ends the job, not the process: the lines printed so far and a
// last error line still reach the console.
int runJob(Job job, LineReader& reader) {
  auto lock = lockFolder(".");
  if (!lock.ok()) {
    if (isBusy(lock.err)) {
      out("Error: another run of velkaris-rhel-airgap is using this folder: " +
          visibleText(workingDirOrEmpty()) + "\n");
    } else {
      out("Error: cannot lock the working directory: " + visibleText(lock.err.text()) + "\n");
    }
    return kFailed;
  }
  // Only now is it safe: no other run can be writing one of these.
  if (lock.value.held) removeStaleTemporaries(lock.value.dir.get());
  try {
    return job(reader) ? kDone : kFailed;
  } catch (const std::bad_alloc&) {
    out("\nError: out of memory; the job was stopped.\n");
    return kFailed;
  } catch (const std::exception& e) {
    // Nothing else is expected to throw; if it does, the run still ends
    // with its lines printed and a status that says so.
    out(std::string("\nError: ") + visibleText(e.what()) + "; the job was stopped.\n");
    return kFailed;
  }
}

}  // namespace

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
  // A write past the file-size limit then fails with an error the job
  // reports (and its temporary is removed) instead of killing the process.
  ::signal(SIGXFSZ, SIG_IGN);
  LineReader reader(0);
  printMainMenu();
  const std::string choice(trimSpace(readInput(reader, "Enter your choice: ")));
  int status = kDone;
  if (choice == "1") {
    status = runJob(handleSatelliteSync, reader);
    out("\n");
  } else if (choice == "2") {
    status = runJob(handleDownloadPatch, reader);
    out("\n");
  } else if (choice == "3") {
    out("Exiting. Goodbye!\n");
  } else {
    out("Invalid choice. Please enter 1, 2, or 3.\n");
    out("\n");
    status = kInvalidChoice;
  }
  // A lost report is a failed run, whatever the choice: a script must not
  // ship what it cannot check.
  if (!finishOut()) status = kFailed;
  return status;
}
