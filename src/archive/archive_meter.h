// The status line of an archive being written: files and bytes packed of
// what a walk of the sources counted beforehand, the rate and the time left,
// and the file at hand. A meter made while standard output is not a terminal
// is inert: it draws nothing and walks nothing, so piped output and the cost
// of packing stay as they are without one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/zip_progress.h"
#include "common/status_line.h"

namespace vlkr {

struct ArchiveFigures {
  uint64_t filesDone = 0, filesTotal = 0;
  uint64_t bytesDone = 0, bytesTotal = 0;
};
// "  files 120/4031  1.2 GiB of 9.8 GiB  12%  85.3 MiB/s  1:43 left  NAME".
std::string archiveStatusText(const ArchiveFigures& f, double rate, std::string_view name);
// The same in leaner forms for narrow terminals: padding and the words "of"
// and "left" go first ("120/4031 1.2 GiB/9.8 GiB 12% 85.3 MiB/s 1:43 NAME"),
// then the byte figures; the file fraction, the rate and the time stay whole
// and the name is cut last.
StatusText archiveStatus(const ArchiveFigures& f, double rate, std::string_view name);

// Files and bytes below a path, counted without following links: a folder's
// every non-folder entry is one file; a link counts with the size of the
// file it names (as packing reads it), anything else with 0 bytes.
struct TreeTotals {
  uint64_t files = 0;
  uint64_t bytes = 0;
};
TreeTotals countTree(const std::string& path);

// Given to a ZipWriter as it is made; it must outlive the writer.
class ArchiveMeter : public ZipProgress {
 public:
  using Clock = StatusLine::Clock;
  // paths: the folders and files about to be packed; a live meter pre-walks
  // them for the totals.
  explicit ArchiveMeter(const std::vector<std::string>& paths,
                        StatusLine* line = liveStdoutStatusLine(),
                        Clock::time_point start = Clock::now());
  ~ArchiveMeter() override = default;
  ArchiveMeter(const ArchiveMeter&) = delete;
  ArchiveMeter& operator=(const ArchiveMeter&) = delete;

  void entry(std::string_view name) override { entry(name, Clock::now()); }
  void bytes(uint64_t n) override { bytes(n, Clock::now()); }
  void entry(std::string_view name, Clock::time_point now);
  void bytes(uint64_t n, Clock::time_point now);

 private:
  void redraw(Clock::time_point now);

  StatusMeter meter_;
  ArchiveFigures figures_;
  uint64_t filesStarted_ = 0;
  std::string name_;
};

}  // namespace vlkr
