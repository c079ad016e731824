// The status line of a download run: all transfers together, files settled
// of all file entries, bytes received, the rate and the time left. A meter
// made while standard output is not a terminal is inert.
#pragma once

#include <cstdint>
#include <string>

#include "common/status_line.h"

namespace vlkr::patch {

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
  // Seconds until the soonest retry of a failed transfer; -1 when none waits.
  int64_t retryIn = -1;
};
// "  downloaded 3/40  12.4 MiB of 40.0 MiB  31%  4.2 MiB/s  0:07 left",
// without a total "  downloaded 3/40  12.4 MiB  4.2 MiB/s  0:07 left", and
// with nothing to judge by "  downloaded 0/40  1.2 MiB  4.2 MiB/s  0:03 elapsed";
// while a transfer waits to be tried again, "  trying again in 5 s" follows.
std::string downloadStatusText(const DownloadFigures& f, double rate, double elapsedSeconds);
// The same in leaner forms for narrow terminals: padding and the words "of"
// and "left" go first ("3/40 12.4 MiB/40.0 MiB 31% 4.2 MiB/s 0:07"), then
// the byte figures; the file fraction, the rate and the time stay whole.
StatusText downloadStatus(const DownloadFigures& f, double rate, double elapsedSeconds);

class DownloadMeter {
 public:
  using Clock = StatusLine::Clock;
  explicit DownloadMeter(StatusLine* line = liveStdoutStatusLine(),
                         Clock::time_point start = Clock::now())
      : meter_(line, start) {}

  // Whether a redraw would happen at now (so that the figures are gathered only then).
  bool due(Clock::time_point now = Clock::now()) const { return meter_.due(now); }
  void update(const DownloadFigures& figures, Clock::time_point now = Clock::now());

 private:
  StatusMeter meter_;
};

}  // namespace vlkr::patch
