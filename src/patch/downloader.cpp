#include "patch/downloader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>

#include "common/files.h"
#include "common/out.h"
#include "common/text.h"
#include "net/transfer_pool.h"
#include "patch/confined_dir.h"
#include "patch/download_meter.h"
#include "patch/file_committer.h"
#include "patch/file_receiver.h"

namespace vlkr::patch {

namespace {

constexpr mode_t kDirMode = 0755;
// Finished files waiting for their flush hold a descriptor each: no new
// transfer starts while this many wait.
constexpr size_t kMaxCommitBacklog = 64;
// Steps begun ahead of the first not yet printed, at most: what waits to be
// printed behind a slow file stays small.
constexpr size_t kMaxAhead = 1024;
// Flushes under way at once, at most (see FileCommitter).
constexpr size_t kMaxFlushThreads = 4;
// How long one wait for the network or the flushes may last, so that the
// status line keeps moving.
constexpr std::chrono::milliseconds kWaitStep{100};

// Loads the client certificate pair when both paths are given; prints the
// outcome. Returns whether cert holds a usable pair.
bool loadClientCertificate(const SSLConfig* sslConfig, net::ClientCert* cert) {
  if (!sslConfig || sslConfig->ClientCertPath.empty() || sslConfig->ClientKeyPath.empty())
    return false;
  auto loaded = net::loadClientCert(sslConfig->ClientCertPath, sslConfig->ClientKeyPath);
  if (!loaded.ok()) {
    out("  Warning: Failed to load SSL client certificate: " + visibleText(loaded.err.text()) +
        "\n");
    out("  Proceeding without client certificate authentication.\n");
    return false;
  }
  *cert = std::move(loaded.value);
  out("  SSL client certificate loaded successfully.\n");
  return true;
}

size_t countFiles(const std::vector<PatchDetail>& patches) {
  size_t n = 0;
  for (const auto& p : patches) n += p.DownloadFileDetails.size();
  return n;
}

// A file may reach a sibling language folder ("../1/x.rpm"), never another
// patch's folder nor a file of the working directory itself (the credentials
// file, an export, an archive). A patch without a folder of its own (an
// empty name) keeps its files in a folder at least.
bool withinPatchFolder(const ConfinedDir& dir, const PatchDetail& patch, const BelowPath& file) {
  auto patchFolder = dir.resolve({patch.Name});
  if (!patchFolder.ok()) return file.parts().size() >= 2;
  return file.parts().size() > patchFolder.value.parts().size() &&
         file.startsWith(patchFolder.value);
}

// Whether place runs through earlier, or is earlier itself: then what
// earlier leaves decides how place fares.
bool runsThrough(const BelowPath& place, const BelowPath& earlier) {
  return place.startsWith(earlier);
}

// One entry of the run in catalogue order: a file entry, or a patch without
// any (its heading alone).
struct Step {
  enum class State { kWaiting, kRunning, kRedo, kFlushing, kSettled };

  const PatchDetail* patch = nullptr;
  const DownloadFileDetail* file = nullptr;
  bool opensPatch = false;
  State state = State::kWaiting;
  bool planned = false;
  bool transfer = false;  // planned: it needs a request
  BelowPath folder, target;
  std::string lines;  // printed once the step has begun
  bool linesShown = false;
  bool stored = false;  // settled: the file took its name
  bool alone = false;   // its transfer ran with no other beside it
  std::string md5;
  std::string missing;           // why a file entry left no file, when not a failure below
  std::optional<Error> failure;  // settled: the error of its "[ERROR] Download failed" line
  std::unique_ptr<FileReceiver> receiver;
  uint64_t received = 0;
  int64_t length = -1;
};

class DownloadRun {
 public:
  DownloadRun(const std::vector<PatchDetail>& patches, const ConfinedDir& dir,
              net::TransferPool& pool, size_t totalFiles);
  DownloadTally run();

 private:
  void plan(Step& s);
  bool mayBegin(const Step& s) const;
  void begin(size_t index);
  void transferEnded(net::TransferPool::Finished& f);
  void flushed(FileCommitter::Done& d);
  void settle(size_t index);
  bool addStep();
  Step& at(size_t index) { return window_[index - shown_]; }
  const Step& at(size_t index) const { return window_[index - shown_]; }
  void launch(size_t index);
  void redoAlone(size_t index);
  void redo(size_t index);
  // Whether s failed for want of room while other files were written beside it.
  bool shortOfSpace(const Step& s, const Error& err) const;
  void startWhatMay();
  void printReady();
  void showProgress();

  const ConfinedDir& dir_;
  net::TransferPool& pool_;
  const std::vector<PatchDetail>& patches_;
  const size_t totalFiles_;
  // The steps from the first not yet printed on, numbered from shown_; they
  // are made from the catalogue as they are needed.
  std::deque<Step> window_;
  size_t patchAt_ = 0, fileAt_ = 0;  // where the next step comes from
  size_t totalSteps_ = 0;
  std::vector<size_t> slotStep_;
  std::vector<size_t> inFlight_;  // begun, not settled, with a transfer
  size_t running_ = 0;            // steps whose transfer is under way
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

DownloadRun::DownloadRun(const std::vector<PatchDetail>& patches, const ConfinedDir& dir,
                         net::TransferPool& pool, size_t totalFiles)
    : dir_(dir),
      pool_(pool),
      patches_(patches),
      totalFiles_(totalFiles),
      slotStep_(pool.slots(), 0),
      committer_(std::min(pool.slots(), kMaxFlushThreads)) {
  for (const auto& p : patches) {
    totalSteps_ += std::max<size_t>(p.DownloadFileDetails.size(), 1);
    for (const auto& f : p.DownloadFileDetails) downloadsNotBegun_ += f.URL.empty() ? 0 : 1;
  }
  for (size_t slot = 0; slot < pool.slots(); ++slot) {
    pool.client(slot).setProgress([this, slot](uint64_t got, int64_t length) {
      Step& s = at(slotStep_[slot]);
      s.received = got;
      s.length = length;
    });
  }
}

// Makes the next step from the catalogue; false when there is none.
bool DownloadRun::addStep() {
  if (patchAt_ == patches_.size()) return false;
  const PatchDetail& p = patches_[patchAt_];
  Step& s = window_.emplace_back();
  s.patch = &p;
  s.opensPatch = fileAt_ == 0;
  if (!p.DownloadFileDetails.empty()) s.file = &p.DownloadFileDetails[fileAt_];
  if (++fileAt_ >= p.DownloadFileDetails.size()) {
    ++patchAt_;
    fileAt_ = 0;
  }
  return true;
}

// The lines a step prints before its transfer, and whether it needs one; the
// names are judged here, before anything is created or requested.
void DownloadRun::plan(Step& s) {
  s.planned = true;
  if (s.opensPatch) {
    s.lines = "\nProcessing patch: " + visibleText(s.patch->Name) + " - " +
              visibleText(s.patch->Title) + "\n";
  }
  if (s.file == nullptr) return;
  const DownloadFileDetail& file = *s.file;
  if (file.URL.empty()) {
    s.lines += "  [SKIP] " + visibleText(file.FileName) + " - no download URL\n";
    s.missing = "no download URL";
    return;
  }
  const std::string lang = std::to_string(file.LangCode);
  auto folder = dir_.resolve({s.patch->Name, lang});
  auto target = folder.ok() ? dir_.resolve({s.patch->Name, lang, file.FileName}) : folder;
  if (!target.ok()) {
    s.failure = target.err;
    return;
  }
  if (!withinPatchFolder(dir_, *s.patch, target.value)) {
    s.failure = Error::make("refusing path outside the patch folder: " + target.value.shown());
    return;
  }
  s.folder = std::move(folder.value);
  s.target = std::move(target.value);
  s.transfer = true;
}

bool DownloadRun::mayBegin(const Step& s) const {
  if (!s.transfer) return true;
  if (!pool_.freeSlot() || committer_.pending() >= kMaxCommitBacklog) return false;
  if (oneAtATime_ && (running_ > 0 || !redo_.empty())) return false;
  // Disk effects as one at a time: a file that runs through (or replaces) the
  // file of an earlier entry still under way waits for that entry's outcome.
  return std::none_of(inFlight_.begin(), inFlight_.end(),
                      [&](size_t i) { return runsThrough(s.target, at(i).target); });
}

void DownloadRun::begin(size_t index) {
  Step& s = at(index);
  if (s.file != nullptr && !s.file->URL.empty()) --downloadsNotBegun_;
  if (!s.transfer) {
    settle(index);
    return;
  }
  if (Error e = dir_.makeDirs(s.folder, kDirMode)) {
    s.missing = "failed to create directory " + s.folder.shown() + ": " + e.text();
    s.lines += "  [ERROR] Failed to create directory " + visibleText(s.folder.shown()) + ": " +
               visibleText(e.text()) + "\n";
    ++tally_.failed;
    s.transfer = false;
    settle(index);
    return;
  }
  s.lines += "  Downloading: " + visibleText(s.file->FileName) + " ...\n";
  inFlight_.push_back(index);
  launch(index);
}

void DownloadRun::launch(size_t index) {
  Step& s = at(index);
  s.state = Step::State::kRunning;
  s.alone = oneAtATime_ && running_ == 0;
  ++running_;
  s.receiver = std::make_unique<FileReceiver>(dir_, s.target);
  const size_t slot = *pool_.freeSlot();
  slotStep_[slot] = index;
  FileReceiver* r = s.receiver.get();
  pool_.start(
      slot, s.file->URL, [r](const net::Response& resp) { return r->onStatus(resp); },
      [r](std::string_view chunk) { return r->onBody(chunk); });
}

void DownloadRun::transferEnded(net::TransferPool::Finished& f) {
  const size_t index = slotStep_[f.slot];
  Step& s = at(index);
  --running_;
  bytesDone_ += s.received;
  ++transfersDone_;
  s.received = 0;
  s.length = -1;
  auto stored = s.receiver->finish(f.outcome);
  if (f.cancelled) {
    s.receiver.reset();
    redo(index);
    return;
  }
  if (!stored.ok()) {
    s.receiver.reset();
    if (shortOfSpace(s, stored.err)) return redoAlone(index);
    s.failure = stored.err;
    settle(index);
    return;
  }
  s.md5 = s.receiver->md5();
  s.receiver.reset();
  s.state = Step::State::kFlushing;
  committer_.add(index, std::move(stored.value));
}

void DownloadRun::flushed(FileCommitter::Done& d) {
  Step& s = at(d.id);
  if (d.err && shortOfSpace(s, d.err)) return redoAlone(d.id);
  if (d.err) {
    s.failure = Error::wrap("failed to write file", d.err);
  } else {
    s.stored = true;
  }
  settle(d.id);
}

void DownloadRun::settle(size_t index) {
  Step& s = at(index);
  s.state = Step::State::kSettled;
  if (s.file != nullptr) ++filesSettled_;
  if (s.failure) ++tally_.failed;
  inFlight_.erase(std::remove(inFlight_.begin(), inFlight_.end(), index), inFlight_.end());
}

// A file that ran short of room may have lost it to the files beside it,
// which one at a time would not have been there: the run goes on one file at
// a time, this file again first once nothing else runs, then the later files
// that were under way, cut off now, in catalogue order. A file short of room
// even then fails as it would have.
void DownloadRun::redoAlone(size_t index) {
  oneAtATime_ = true;
  for (size_t slot = 0; slot < slotStep_.size(); ++slot) {
    const size_t other = slotStep_[slot];
    if (other > index && pool_.busy(slot) && at(other).state == Step::State::kRunning)
      pool_.cancel(slot);
  }
  redo(index);
}

void DownloadRun::redo(size_t index) {
  at(index).state = Step::State::kRedo;
  redo_.insert(std::upper_bound(redo_.begin(), redo_.end(), index), index);
}

bool DownloadRun::shortOfSpace(const Step& s, const Error& err) const {
  return !s.alone && (err.sysErrno() == ENOSPC || err.sysErrno() == EDQUOT);
}

void DownloadRun::startWhatMay() {
  if (!redo_.empty() && running_ == 0 && pool_.freeSlot()) {
    const size_t index = redo_.front();
    redo_.erase(redo_.begin());
    launch(index);
  }
  while (next_ - shown_ < kMaxAhead) {
    if (next_ - shown_ == window_.size() && !addStep()) return;
    Step& s = at(next_);
    if (!s.planned) plan(s);
    if (!mayBegin(s)) return;
    begin(next_++);
  }
}

// Everything that can be printed in catalogue order: a step's lines once it
// has begun, its outcome once settled.
void DownloadRun::printReady() {
  bool printed = false;
  while (shown_ < next_) {
    Step& s = at(shown_);
    if (!s.linesShown) {
      out(s.lines);
      s.linesShown = true;
      printed = true;
    }
    if (s.state != Step::State::kSettled) break;
    if (s.stored) {
      ++tally_.downloaded;
      out("  [OK] " + visibleText(s.file->FileName) + " (MD5: " + s.md5 + ") [" +
          std::to_string(tally_.downloaded) + "/" + std::to_string(totalFiles_) + "]\n");
    } else if (s.failure) {
      out("  [ERROR] Download failed: " + visibleText(s.failure->text()) + "\n");
    }
    if (s.file != nullptr && !s.stored) {
      tally_.missing.push_back({s.patch->Name, std::string(s.file->FileName),
                                s.failure ? s.failure->text() : s.missing});
    }
    printed = true;
    window_.pop_front();
    ++shown_;
  }
  if (printed) flushOut();
}

void DownloadRun::showProgress() {
  const auto now = DownloadMeter::Clock::now();
  if (!meter_.due(now)) return;
  DownloadFigures f;
  f.filesDone = filesSettled_;
  f.filesTotal = totalFiles_;
  f.received = bytesDone_;
  uint64_t known = bytesDone_;
  bool allKnown = downloadsNotBegun_ == 0;
  const uint64_t average = transfersDone_ > 0 ? bytesDone_ / transfersDone_ : 0;
  uint64_t remaining = downloadsNotBegun_ * average;
  for (size_t i : inFlight_) {
    const Step& s = at(i);
    if (s.state != Step::State::kRunning) continue;
    f.received += s.received;
    const uint64_t length = s.length >= 0 ? std::max<uint64_t>(s.length, s.received) : 0;
    if (s.length < 0) allKnown = false;
    known += length;
    const uint64_t expect = s.length >= 0 ? length : std::max(average, s.received);
    remaining += expect - s.received;
  }
  if (allKnown) f.total = static_cast<int64_t>(known);
  if (transfersDone_ > 0) f.remaining = static_cast<int64_t>(remaining);
  meter_.update(f, now);
}

DownloadTally DownloadRun::run() {
  startWhatMay();
  printReady();
  while (shown_ < totalSteps_) {
    // A failure of the pool ends its transfers with it: they fail one by one below.
    (void)pool_.run(kWaitStep, committer_.wakeFd());
    for (auto& f : pool_.takeFinished()) transferEnded(f);
    for (auto& d : committer_.takeDone()) flushed(d);
    startWhatMay();
    printReady();
    showProgress();
  }
  return tally_;
}

}  // namespace

Result<DownloadTally> DownloadPatchesWithSSL(const std::vector<PatchDetail>& patches,
                                             const std::string& outputDir,
                                             const SSLConfig* sslConfig, const std::string& workDir,
                                             size_t transfers) {
  if (workDir.empty()) {
    if (Error e = makeDirs(outputDir, kDirMode))
      return Error::wrap("failed to create output directory", e);
  }
  auto dir = ConfinedDir::open(outputDir, workDir);
  if (!dir.ok()) return Error::wrap("failed to create output directory", dir.err);

  net::ClientCert cert;
  const bool haveCert = loadClientCertificate(sslConfig, &cert);
  auto pool = net::TransferPool::create(std::max<size_t>(transfers, 1), haveCert ? &cert : nullptr);
  if (!pool.ok()) return Error::wrap("failed to create HTTP client", pool.err);

  const size_t totalFiles = countFiles(patches);
  DownloadTally tally = DownloadRun(patches, dir.value, *pool.value, totalFiles).run();
  out("\nDownload complete. " + std::to_string(tally.downloaded) + "/" +
      std::to_string(totalFiles) + " files downloaded to: " + visibleText(outputDir) + "\n");
  return tally;
}

}  // namespace vlkr::patch
