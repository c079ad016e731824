#include "patch/download_meter.h"

#include <algorithm>
#include <chrono>

namespace vlkr::patch {

StatusText downloadStatus(const DownloadFigures& f, double rate, double elapsedSeconds) {
  const std::string files = std::to_string(f.filesDone) + "/" + std::to_string(f.filesTotal);
  const std::string received = formatBytes(f.received);
  const std::string perSecond = formatRate(rate);
  if (f.total >= 0) {
    // Bodies longer than announced (it can happen) push the total up.
    const uint64_t total = std::max(static_cast<uint64_t>(f.total), f.received);
    const std::string of = formatBytes(total), share = formatPercent(f.received, total);
    const std::string left = formatTimeLeft(f.received, total, rate);
    return {
        {"  downloaded " + files + "  " + received + " of " + of + "  " + share + "  " + perSecond +
             "  " + left + " left",
         files + " " + received + "/" + of + " " + share + " " + perSecond + " " + left,
         files + " " + share + " " + perSecond + " " + left, files + " " + perSecond + " " + left},
        ""};
  }
  if (f.remaining >= 0) {
    const std::string left = formatTimeLeft(0, static_cast<uint64_t>(f.remaining), rate);
    return {{"  downloaded " + files + "  " + received + "  " + perSecond + "  " + left + " left",
             files + " " + received + " " + perSecond + " " + left,
             files + " " + perSecond + " " + left},
            ""};
  }
  const std::string elapsed = formatDuration(elapsedSeconds) + " elapsed";
  return {{"  downloaded " + files + "  " + received + "  " + perSecond + "  " + elapsed,
           files + " " + received + " " + perSecond + " " + elapsed,
           files + " " + perSecond + " " + elapsed},
          ""};
}

std::string downloadStatusText(const DownloadFigures& f, double rate, double elapsedSeconds) {
  return downloadStatus(f, rate, elapsedSeconds).forms.front();
}

DownloadMeter::DownloadMeter(StatusLine* line, Clock::time_point start)
    : line_(line), start_(start), rate_(start) {}

DownloadMeter::~DownloadMeter() {
  if (line_ != nullptr) line_->erase(true);
}

bool DownloadMeter::due(Clock::time_point now) const {
  // Nothing shows for a run done within the first interval.
  return line_ != nullptr && now - start_ >= StatusLine::kInterval && line_->due(now);
}

void DownloadMeter::update(const DownloadFigures& figures, Clock::time_point now) {
  if (!due(now)) return;
  const double rate = rate_.sample(now, figures.received);
  line_->draw(downloadStatus(figures, rate, std::chrono::duration<double>(now - start_).count()),
              now);
}

}  // namespace vlkr::patch
