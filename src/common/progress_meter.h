// What the status line says during the long stages: one meter per download
// and one per archive. A meter made while standard output is not a terminal
// is inert: it draws nothing and walks nothing, so piped output and the cost
// of the work stay as they are without one.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status_line.h"

namespace vlkr {

using ProgressClock = StatusLine::Clock;

// The transfer rate over the last few seconds, from samples taken at each redraw.
class RateWindow {
 public:
  static constexpr std::chrono::seconds kSpan{5};
  explicit RateWindow(ProgressClock::time_point start) { samples_.emplace_back(start, 0); }
  // Adds a sample; returns bytes per second over the window (0 until time passed).
  double sample(ProgressClock::time_point now, uint64_t done);

 private:
  std::deque<std::pair<ProgressClock::time_point, uint64_t>> samples_;
};

// Where a download run stands: files settled (stored, failed or skipped) of
// all file entries, body bytes received by all transfers so far, and what the
// rest of the run will bring, when it can be told.
struct DownloadFigures {
  uint64_t filesDone = 0, filesTotal = 0;
  uint64_t received = 0;
  // Every byte of the run, once every remaining file's length is known; else -1.
  int64_t total = -1;
  // Bytes still to come, judged from the files seen so far; -1 when nothing
  // can be judged yet.
  int64_t remaining = -1;
};
// "  downloaded 3/40  12.4 MiB of 40.0 MiB  31%  4.2 MiB/s  0:07 left",
// without a total "  downloaded 3/40  12.4 MiB  4.2 MiB/s  0:07 left", and
// with nothing to judge by "  downloaded 0/40  1.2 MiB  4.2 MiB/s  0:03 elapsed".
std::string downloadStatusText(const DownloadFigures& f, double rate, double elapsedSeconds);
// The same in leaner forms for narrow terminals: padding and the words "of"
// and "left" go first ("3/40 12.4 MiB/40.0 MiB 31% 4.2 MiB/s 0:07"), then
// the byte figures; the file fraction, the rate and the time stay whole.
StatusText downloadStatus(const DownloadFigures& f, double rate, double elapsedSeconds);

struct ArchiveFigures {
  uint64_t filesDone = 0, filesTotal = 0;
  uint64_t bytesDone = 0, bytesTotal = 0;
};
// "  files 120/4031  1.2 GiB of 9.8 GiB  12%  85.3 MiB/s  1:43 left  NAME".
std::string archiveStatusText(const ArchiveFigures& f, double rate, std::string_view name);
// Its forms as for downloads; the name follows and is cut last.
StatusText archiveStatus(const ArchiveFigures& f, double rate, std::string_view name);

// The whole download run, all transfers together.
class DownloadMeter {
 public:
  explicit DownloadMeter(StatusLine* line = liveStdoutStatusLine(),
                         ProgressClock::time_point start = ProgressClock::now());
  ~DownloadMeter();
  DownloadMeter(const DownloadMeter&) = delete;
  DownloadMeter& operator=(const DownloadMeter&) = delete;

  // Whether a redraw would happen at now (so that the figures are gathered only then).
  bool due(ProgressClock::time_point now = ProgressClock::now()) const;
  void update(const DownloadFigures& figures, ProgressClock::time_point now = ProgressClock::now());

 private:
  StatusLine* line_;
  ProgressClock::time_point start_;
  RateWindow rate_;
};

// Files and bytes below a path, counted without following links: a folder's
// every non-folder entry is one file; a link counts with the size of the
// file it names (as packing reads it), anything else with 0 bytes.
struct TreeTotals {
  uint64_t files = 0;
  uint64_t bytes = 0;
};
TreeTotals countTree(const std::string& path);

// One archive being filled. While it is in scope the archive writer reports
// each entry and each run of bytes to it (reportArchiveEntry/-Bytes).
class ArchiveMeter {
 public:
  // paths: the folders and files about to be packed; a live meter pre-walks
  // them for the totals.
  explicit ArchiveMeter(const std::vector<std::string>& paths,
                        StatusLine* line = liveStdoutStatusLine(),
                        ProgressClock::time_point start = ProgressClock::now());
  ~ArchiveMeter();
  ArchiveMeter(const ArchiveMeter&) = delete;
  ArchiveMeter& operator=(const ArchiveMeter&) = delete;

  void entry(std::string_view name, ProgressClock::time_point now = ProgressClock::now());
  void bytes(uint64_t n, ProgressClock::time_point now = ProgressClock::now());

 private:
  void redraw(ProgressClock::time_point now);

  StatusLine* line_;
  ArchiveMeter* outer_ = nullptr;
  ProgressClock::time_point start_;
  RateWindow rate_;
  ArchiveFigures figures_;
  uint64_t filesStarted_ = 0;
  std::string name_;
};

// The archive writer's reports, for the live archive meter in scope (if any).
void reportArchiveEntry(std::string_view name);
void reportArchiveBytes(uint64_t n);

}  // namespace vlkr
