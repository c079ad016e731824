// The download window of one call of DownloadPatchesWithSSL, for
// downloader.cpp and its tests: the catalogue's file entries in order, up to
// the transfers' capacity of them under way at once, yet every line printed
// and every file left on disk as a one-at-a-time run gives them. Each rule,
// and the method that keeps it:
//
// - Transfers finish in any order; lines are printed in catalogue order, a
//   step's lines once it has begun, its outcome once it has settled (its
//   file flushed and named, or its failure known): printReady().
// - A file whose path runs through (or is) the file of an earlier entry still
//   under way waits for that entry's outcome: mayBegin().
// - A file that runs short of room while others are written beside it is
//   fetched again alone, and the run goes on one file at a time: the later
//   transfers then under way are cancelled, the later files received whole
//   are given up, and all are fetched again in order: shortOfSpace() tells,
//   redoAlone() gives the room back, startWhatMay() fetches them again one
//   at a time (mayBegin() holding every new file back meanwhile).
// - So that a later file never keeps room that an earlier one needed, a file
//   received whole takes its name only once every earlier file has been
//   received whole: handOver().
// - Received files waiting for their names hold a descriptor each, and the
//   lines waiting to be printed behind a slow file stay few: mayBegin() and
//   startWhatMay() bound both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "net/transfer_pool.h"
#include "patch/below_path.h"
#include "patch/catalogue.h"
#include "patch/confined_dir.h"
#include "patch/download_meter.h"
#include "patch/download_tally.h"
#include "patch/file_committer.h"
#include "patch/file_receiver.h"

namespace vlkr::patch {

// One entry of the run in catalogue order: a file entry, or a patch without
// any (its heading alone).
struct Step {
  enum class State {
    kWaiting,   // not begun: its lines are not printed yet
    kRunning,   // its transfer is under way
    kRedo,      // to be fetched again, alone
    kReceived,  // received whole, waiting for the earlier files to be received
    kFlushing,  // received whole, taking its name on a flush thread
    kSettled,   // its outcome is known: stored, failed or needing no transfer
  };

  const PatchDetail* patch = nullptr;
  const DownloadFileDetail* file = nullptr;
  bool opensPatch = false;
  State state = State::kWaiting;
  BelowPath folder, target;
  std::string lines;      // printed once the step has begun, and as it grows
  size_t linesShown = 0;  // bytes of lines printed
  std::string attempts;   // the account's note on the attempts a failed file had
  std::optional<std::chrono::steady_clock::time_point> retryAt;  // its next attempt
  std::optional<uint64_t> resumeAt;  // where its last retry's line said it goes on
  bool alone = false;                // its transfer ran with no other beside it
  std::string md5;
  std::string missing;           // why a file entry left no file, when not a failure below
  std::optional<Error> failure;  // settled: the error of its "[ERROR] Download failed" line
  std::unique_ptr<FileReceiver> receiver;
  std::optional<ConfinedFile> received;  // kReceived: the whole body, not yet named
  uint64_t receivedBytes = 0;
  int64_t length = -1;

  // It needs a request: a file entry with an address, whose names were
  // accepted and whose folder could be made.
  bool transfer() const {
    return file != nullptr && !file->URL.empty() && missing.empty() && !failure;
  }
  // Settled with its file named: nothing went wrong on the way.
  bool stored() const { return state == State::kSettled && transfer(); }
};

class DownloadRun {
 public:
  // dir and transfers must outlive the run.
  DownloadRun(const std::vector<PatchDetail>& patches, const ConfinedDir& dir,
              net::Transfers& transfers, size_t totalFiles);
  DownloadTally run();

 private:
  Step& at(size_t index) { return window_[index - shown_]; }
  const Step& at(size_t index) const { return window_[index - shown_]; }
  bool addStep();
  void plan(Step& s);
  bool mayBegin(const Step& s) const;
  void begin(size_t index);
  void launch(size_t index);
  void retryAnnounced(Step& s, const net::RetryNotice& notice);
  void startedOver(Step& s, const std::string& why);
  void transferEnded(net::Transfers::Finished& f);
  void flushed(FileCommitter::Done& d);
  void handOver();
  void settle(size_t index);
  void redoAlone(size_t index);
  void redo(size_t index);
  // Whether s failed for want of room while other files were written beside it.
  bool shortOfSpace(const Step& s, const Error& err) const;
  size_t running() const;
  size_t holding() const;
  void startWhatMay();
  void printReady();
  void showProgress();

  const ConfinedDir& dir_;
  net::Transfers& transfers_;
  const std::vector<PatchDetail>& patches_;
  const size_t totalFiles_;
  // The steps from the first not yet printed on, numbered from shown_; they
  // are made from the catalogue as they are needed.
  std::deque<Step> window_;
  size_t patchAt_ = 0, fileAt_ = 0;  // where the next step comes from
  size_t totalSteps_ = 0;
  std::vector<size_t> inFlight_;  // begun, not settled, with a transfer
  std::vector<size_t> redo_;      // steps to transfer again, in order
  bool oneAtATime_ = false;       // since a file ran short of room
  size_t next_ = 0;               // the next step to begin
  size_t shown_ = 0;              // steps whose lines are all printed
  size_t filesSettled_ = 0;
  size_t downloadsNotBegun_ = 0;
  uint64_t bytesDone_ = 0;
  uint64_t transfersDone_ = 0;
  DownloadTally tally_;
  FileCommitter committer_;
  DownloadMeter meter_;
};

}  // namespace vlkr::patch
