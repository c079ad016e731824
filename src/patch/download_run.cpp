#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/out.h"
#include "common/status_line.h"
#include "common/text.h"
#include "patch/download_run_internal.h"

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

// " (after 3 attempts)" for a file tried more than once, and whether the
// run's time for retry waits was spent; "" for a single attempt.
std::string attemptsNote(const net::HttpsClient::Outcome& outcome) {
  if (outcome.attempts <= 1 && !outcome.retryBudgetSpent) return "";
  std::string note = " (after " + std::to_string(outcome.attempts) +
                     (outcome.attempts == 1 ? " attempt" : " attempts");
  if (outcome.retryBudgetSpent) note += "; the run's time for retry waits is spent";
  return note + ")";
}

}  // namespace

DownloadRun::DownloadRun(const std::vector<PatchDetail>& patches, const ConfinedDir& dir,
                         net::Transfers& transfers, size_t totalFiles)
    : dir_(dir),
      transfers_(transfers),
      patches_(patches),
      totalFiles_(totalFiles),
      committer_(std::min(transfers.capacity(), kMaxFlushThreads)) {
  for (const auto& p : patches) {
    totalSteps_ += std::max<size_t>(p.DownloadFileDetails.size(), 1);
    for (const auto& f : p.DownloadFileDetails) downloadsNotBegun_ += f.URL.empty() ? 0 : 1;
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
  plan(s);
  return true;
}

// The lines a step prints before its transfer, and whether it needs one; the
// names are judged here, before anything is created or requested.
void DownloadRun::plan(Step& s) {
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
}

bool DownloadRun::mayBegin(const Step& s) const {
  if (!s.transfer()) return true;
  // Files received or being named hold a descriptor each.
  if (transfers_.full() || committer_.pending() + holding() >= kMaxCommitBacklog) return false;
  if (oneAtATime_ && (running() > 0 || !redo_.empty())) return false;
  // Disk effects as one at a time: a file that runs through (or replaces) the
  // file of an earlier entry still under way waits for that entry's outcome.
  return std::none_of(inFlight_.begin(), inFlight_.end(),
                      [&](size_t i) { return runsThrough(s.target, at(i).target); });
}

void DownloadRun::begin(size_t index) {
  Step& s = at(index);
  if (s.file != nullptr && !s.file->URL.empty()) --downloadsNotBegun_;
  if (!s.transfer()) {
    settle(index);
    return;
  }
  if (Error e = dir_.makeDirs(s.folder, kDirMode)) {
    s.missing = "failed to create directory " + s.folder.shown() + ": " + e.text();
    s.lines += "  [ERROR] Failed to create directory " + visibleText(s.folder.shown()) + ": " +
               visibleText(e.text()) + "\n";
    ++tally_.failed;
    settle(index);
    return;
  }
  s.lines += "  Downloading: " + visibleText(s.file->FileName) + " ...\n";
  inFlight_.push_back(index);
  launch(index);
}

void DownloadRun::launch(size_t index) {
  Step& s = at(index);
  s.alone = oneAtATime_ && running() == 0;
  s.state = Step::State::kRunning;
  // Given up while it waited to resume (another file ran short of room): its
  // bytes went with its receiver.
  if (s.resumeAt)
    startedOver(s, "not resumed at " + formatBytes(*s.resumeAt) + " for want of room");
  s.resumeAt.reset();
  s.receiver = std::make_unique<FileReceiver>(dir_, s.target);
  FileReceiver* r = s.receiver.get();
  net::Sink sink{[r](const net::Response& resp) { return r->onStatus(resp); },
                 [r](std::string_view chunk) { return r->onBody(chunk); },
                 [&s](uint64_t got, int64_t length) {
                   s.receivedBytes = got;
                   s.length = length;
                 },
                 [this, &s](const net::RetryNotice& notice) { retryAnnounced(s, notice); },
                 [this, r, &s](uint64_t from) {
                   s.retryAt.reset();
                   if (from == 0 && s.resumeAt)
                     startedOver(s, "the server did not resume at " + formatBytes(*s.resumeAt));
                   s.resumeAt.reset();
                   return r->onRestart(from);
                 }};
  transfers_.start(index, {std::string(s.file->URL), {}, true}, std::move(sink));
}

// "  [WARN] <file>: <cause>; trying again in <n> s[, resuming at <size>]
// (attempt <k> of <n>)", in the step's place.
void DownloadRun::retryAnnounced(Step& s, const net::RetryNotice& notice) {
  const Error cause = FileReceiver::attemptError(*notice.failed);
  const auto seconds = (notice.wait.count() + 500) / 1000;
  std::string line = "  [WARN] " + visibleText(s.file->FileName) + ": " +
                     visibleText(cause.text()) + "; trying again in " + std::to_string(seconds) +
                     " s";
  if (notice.resumeAt) line += ", resuming at " + formatBytes(*notice.resumeAt);
  line += " (attempt " + std::to_string(notice.attempt) + " of " + std::to_string(notice.attempts) +
          ")\n";
  s.lines += line;
  s.retryAt = std::chrono::steady_clock::now() + notice.wait;
  s.resumeAt = notice.resumeAt;
}

// "  [WARN] <file>: <why>; starting over from the beginning", in the step's
// place: the retry's line before it said the file would resume.
void DownloadRun::startedOver(Step& s, const std::string& why) {
  s.lines += "  [WARN] " + visibleText(s.file->FileName) + ": " + why +
             "; starting over from the beginning\n";
}

void DownloadRun::transferEnded(net::Transfers::Finished& f) {
  const size_t index = f.id;
  Step& s = at(index);
  bytesDone_ += s.receivedBytes;
  ++transfersDone_;
  s.receivedBytes = 0;
  s.length = -1;
  s.retryAt.reset();
  s.attempts = attemptsNote(f.outcome);
  auto stored = s.receiver->finish(f.outcome);
  if (f.outcome.failure == net::HttpsClient::Failure::kCancelled) {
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
  s.state = Step::State::kReceived;
  s.received.emplace(std::move(stored.value));
}

void DownloadRun::flushed(FileCommitter::Done& d) {
  Step& s = at(d.id);
  if (d.err && shortOfSpace(s, d.err)) return redoAlone(d.id);
  if (d.err) s.failure = Error::wrap("failed to write file", d.err);
  settle(d.id);
}

// Files received whole take their names, in parallel, once no earlier file
// is still being received: until then an earlier file may yet run short of
// room, and this one must then give its room back.
void DownloadRun::handOver() {
  for (size_t i : inFlight_) {  // in catalogue order
    Step& s = at(i);
    if (s.state == Step::State::kRunning || s.state == Step::State::kRedo) return;
    if (s.state != Step::State::kReceived) continue;
    s.state = Step::State::kFlushing;
    committer_.add(i, std::move(*s.received));
    s.received.reset();
  }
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
  for (size_t other : inFlight_) {
    if (other <= index) continue;
    Step& s = at(other);
    if (s.state == Step::State::kRunning) transfers_.cancel(other);
    if (s.state == Step::State::kReceived) {
      s.received.reset();  // the temporary goes, and its room with it
      redo(other);
    }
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

size_t DownloadRun::holding() const {
  return static_cast<size_t>(std::count_if(inFlight_.begin(), inFlight_.end(), [this](size_t i) {
    return at(i).state == Step::State::kReceived;
  }));
}

size_t DownloadRun::running() const {
  return static_cast<size_t>(std::count_if(inFlight_.begin(), inFlight_.end(), [this](size_t i) {
    return at(i).state == Step::State::kRunning;
  }));
}

void DownloadRun::startWhatMay() {
  if (!redo_.empty() && running() == 0 && !transfers_.full()) {
    const size_t index = redo_.front();
    redo_.erase(redo_.begin());
    launch(index);
  }
  while (next_ - shown_ < kMaxAhead) {
    if (next_ - shown_ == window_.size() && !addStep()) return;
    if (!mayBegin(at(next_))) return;
    begin(next_++);
  }
}

// Everything that can be printed in catalogue order: a step's lines once it
// has begun, its outcome once settled.
void DownloadRun::printReady() {
  bool printed = false;
  while (shown_ < next_) {
    Step& s = at(shown_);
    if (s.linesShown < s.lines.size()) {
      out(std::string_view(s.lines).substr(s.linesShown));
      s.linesShown = s.lines.size();
      printed = true;
    }
    if (s.state != Step::State::kSettled) break;
    if (s.stored()) {
      ++tally_.downloaded;
      out("  [OK] " + visibleText(s.file->FileName) + " (MD5: " + s.md5 + ") [" +
          std::to_string(tally_.downloaded) + "/" + std::to_string(totalFiles_) + "]\n");
    } else if (s.failure) {
      out("  [ERROR] Download failed: " + visibleText(s.failure->text()) + "\n");
    }
    if (s.file != nullptr && !s.stored()) {
      tally_.missing.push_back({s.patch->Name, std::string(s.file->FileName),
                                (s.failure ? s.failure->text() : s.missing) + s.attempts});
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
    if (s.retryAt && *s.retryAt > now) {
      const auto in = std::chrono::ceil<std::chrono::seconds>(*s.retryAt - now).count();
      f.retryIn = f.retryIn < 0 ? in : std::min<int64_t>(f.retryIn, in);
    }
    f.received += s.receivedBytes;
    const uint64_t length = s.length >= 0 ? std::max<uint64_t>(s.length, s.receivedBytes) : 0;
    if (s.length < 0) allKnown = false;
    known += length;
    const uint64_t expect = s.length >= 0 ? length : std::max(average, s.receivedBytes);
    remaining += expect - s.receivedBytes;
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
    (void)transfers_.run(kWaitStep, committer_.wakeFd());
    for (auto& f : transfers_.takeFinished()) transferEnded(f);
    for (auto& d : committer_.takeDone()) flushed(d);
    handOver();
    startWhatMay();
    printReady();
    showProgress();
  }
  return tally_;
}

}  // namespace vlkr::patch
