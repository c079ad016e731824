// Entry: prints the menu, reads one choice, runs exactly one action, and
// ends with a status that scripts can act on.
#include <csignal>
#include <exception>
#include <new>
#include <string_view>

#include "common/atomic_file.h"
#include "common/files.h"
#include "common/folder_lock.h"
#include "common/interrupt.h"
#include "common/out.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/work_folder.h"
#include "console/line_reader.h"
#include "delivery/import_run.h"
#include "patch/download_workflow.h"
#include "sync/credential_prompts.h"

namespace vlkr {

namespace {

// The exit status: 0 the job did its work (or nothing was asked of it),
// 1 it printed a failure or its report could not be written, 2 the menu
// choice was invalid.
enum ExitStatus { kDone = 0, kFailed = 1, kInvalidChoice = 2 };

using Job = bool (*)(LineReader&, const Settings&, const WorkFolder&);

// Runs body, whose result is the exit status. Running out of memory ends
// it, not the process: the lines printed so far and a last error line
// ("the <what> was stopped") still reach the console. Nothing else is
// expected to throw; if it does, the run still ends with its lines printed
// and a status that says so.
template <class Body>
int stoppedOnThrow(const char* what, const Body& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    out(std::string("\nError: out of memory; the ") + what + " was stopped.\n");
    return kFailed;
  } catch (const std::exception& e) {
    out(std::string("\nError: ") + visibleText(e.what()) + "; the " + what + " was stopped.\n");
    return kFailed;
  }
}

// Runs a job with the working directory locked for its whole length. Running
// out of memory ends the job, not the process: the lines printed so far and a
// last error line still reach the console.
int runJob(Job job, LineReader& reader, const Settings& settings) {
  // Named once: the busy message and the job's lines show this name.
  WorkFolder folder;
  if (auto shown = workingDir(); shown.ok())
    folder.shown = std::move(shown.value);
  else
    folder.shownErr = shown.err;
  auto lock = lockFolder(".");
  if (!lock.ok()) {
    if (isBusy(lock.err)) {
      out("Error: another run of velkaris-rhel-airgap is using this folder: " +
          visibleText(folder.shown) + "\n");
    } else {
      out("Error: cannot lock the working directory: " + visibleText(lock.err.text()) + "\n");
    }
    return kFailed;
  }
  // The job works through this descriptor: without it there is no job.
  if (!lock.value.dir.valid()) {
    out("Error: cannot lock the working directory: " + visibleText(lock.value.unopened.text()) +
        "\n");
    return kFailed;
  }
  // Only now is it safe: no other run can be writing one of these.
  if (lock.value.held) removeStaleTemporaries(lock.value.dir.get());
  folder.fd = lock.value.dir.get();
  return stoppedOnThrow("job", [&] { return job(reader, settings, folder) ? kDone : kFailed; });
}

constexpr std::string_view kUsage =
    "Usage: velkaris-rhel-airgap\n"
    "       velkaris-rhel-airgap import [--check] [FOLDER]\n"
    "       velkaris-rhel-airgap -h | --help | --version\n"
    "\n"
    "Prepares, on a connected RHEL host, what air-gapped RHEL hosts need. The\n"
    "program is interactive: it prints a menu and reads every answer from standard\n"
    "input, so answers can also be piped in. Arguments other than these are ignored.\n"
    "\n"
    "  1. Red Hat Satellite Metadata Sync: lists the Satellite's repositories,\n"
    "     writes a dnf repo file with this host's client certificates and, as root,\n"
    "     rebuilds the dnf cache and packs it all into vlkr-rhel-metadata.zip.\n"
    "  2. Download Patch: reads a patch catalogue, downloads the Red Hat patches'\n"
    "     files with this host's client certificate, reports each MD5 and packs\n"
    "     the patch folders into vlkr-patches.zip.\n"
    "  3. Exit\n"
    "\n"
    "On the air-gapped host, as root, in the folder holding the packages and\n"
    "their .sha256 files (FOLDER, by default the working directory):\n"
    "  import    checks vlkr-rhel-metadata.zip and vlkr-patches.zip, installs the\n"
    "            repo file and the dnf cache where this host's dnf reads them,\n"
    "            asks dnf about each repository, unpacks the patches into\n"
    "            FOLDER/vlkr-patches-<digest>, judges each RPM's signature and\n"
    "            prints the dnf install command for the signed updates. It\n"
    "            installs no package.\n"
    "  --check   verifies only, as any user: nothing changes outside a\n"
    "            temporary folder that it removes.\n"
    "\n"
    "Files land in the working directory. Job 1 from a script, with saved\n"
    "credentials:\n"
    "  printf '1\\ny\\n' | velkaris-rhel-airgap > sync.log\n"
    "\n"
    "Environment:\n"
    "  VELKARIS_CREDENTIALS_KEY  the credentials key, 64 hexadecimal digits\n"
    "                            (else a key file under $XDG_CONFIG_HOME)\n"
    "  VELKARIS_DOWNLOADS        job 2's transfers at once, 1-16 (default 4)\n"
    "  VELKARIS_SATELLITE_REQUESTS  job 1's Satellite pages at once, 1-8\n"
    "                            (default 4)\n"
    "  VELKARIS_RETRIES          more attempts for a file or page after a\n"
    "                            transient failure, 0-10 (default 4)\n"
    "  SSL_CERT_FILE, SSL_CERT_DIR  trusted roots in place of the system's\n"
    "  TERM                      a live status line at a terminal, unless dumb\n"
    "\n"
    "Exit status: 0 the job did its work or nothing was asked of it; 1 the job\n"
    "printed a failure, another run holds the folder or the report could not be\n"
    "written; 2 an invalid menu choice or import arguments; 128+N ended by\n"
    "signal N. import: 0 only when everything arrived whole, every repository is\n"
    "usable and every RPM is signed by a trusted key.\n"
    "\n"
    "Full documentation: man velkaris-rhel-airgap\n";

// "-h", "--help" or "--version" as the only argument answers without the
// menu; any other arguments are ignored, as scripts rely on.
bool answerOption(int argc, char** argv) {
  if (argc != 2) return false;
  const std::string_view arg = argv[1];
  if (arg == "-h" || arg == "--help") {
    out(kUsage);
  } else if (arg == "--version") {
    out("velkaris-rhel-airgap " VLKR_VERSION "\n");
  } else {
    return false;
  }
  return true;
}

// "import [--check] [FOLDER]" in any order; false (after the usage line) on
// anything else.
bool parseImport(int argc, char** argv, delivery::ImportRequest* request) {
  bool folderGiven = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--check") {
      request->checkOnly = true;
    } else if (!arg.starts_with("-") && !folderGiven) {
      request->folder = std::string(arg);
      folderGiven = true;
    } else {
      out("Error: unexpected argument: " + visibleText(arg) +
          "\nUsage: velkaris-rhel-airgap import [--check] [FOLDER]\n");
      return false;
    }
  }
  return true;
}

// The import verb; its exit status.
int runImportVerb(int argc, char** argv) {
  delivery::ImportRequest request;
  if (!parseImport(argc, argv, &request)) return kInvalidChoice;
  return stoppedOnThrow("import", [&] { return delivery::runImport(request); });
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

int main(int argc, char** argv) {
  using namespace vlkr;
  if (answerOption(argc, argv)) return finishOut() ? kDone : kFailed;
  // A write past the file-size limit then fails with an error the job
  // reports (and its temporary is removed) instead of killing the process.
  ::signal(SIGXFSZ, SIG_IGN);
  // A reader that went away (a pipe into an ended `tee`, a closed ssh
  // session) makes writes fail with EPIPE instead of killing the run: it
  // then finishes its work, removes its temporaries and ends with status 1,
  // as with any standard output that cannot be written.
  ::signal(SIGPIPE, SIG_IGN);
  installInterruptCleanup();
  if (argc >= 2 && std::string_view(argv[1]) == "import") {
    int status = runImportVerb(argc, argv);
    if (!finishOut()) status = kFailed;
    return status;
  }
  // Read once, before anything runs; each job warns about its own.
  const Settings settings = readSettings();
  LineReader reader(0);
  printMainMenu();
  const std::string choice(trimSpace(readInput(reader, "Enter your choice: ")));
  int status = kDone;
  if (choice == "1") {
    status = runJob(handleSatelliteSync, reader, settings);
    out("\n");
  } else if (choice == "2") {
    status = runJob(handleDownloadPatch, reader, settings);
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
