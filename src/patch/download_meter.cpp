/*
 * Turns a run's figures into status text and redraws the line when it is due. The wording depends
 * on how much is known about the bytes still to come, and the printed string and the live meter
 * share one path, so they cannot drift apart.
 */
#include "patch/download_meter.h"

#include <algorithm>

namespace vlkr::patch {

namespace {

StatusText figuresStatus(const DownloadFigures& f, double rate, double elapsedSeconds) {
  const std::string files = std::to_string(f.filesDone) + "/" + std::to_string(f.filesTotal);
  const std::string received = formatBytes(f.received);
  const std::string perSecond = formatRate(rate);
  // A known total wins over an estimate; 0 counts as known, only negative means unknown.
  if (f.total >= 0) {
    // Bodies longer than announced (it can happen) push the total up.
    const uint64_t total = std::max(static_cast<uint64_t>(f.total), f.received);
    // With 100 bytes announced and 120 received, total becomes 120, so received never exceeds it.
    return {progressForms("downloaded", files, f.received, total, formatPercent(f.received, total),
                          rate),
            ""};
  }
  if (f.remaining >= 0) {
    // remaining already leaves out what was received, hence 0 as the amount done.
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

}  // namespace

StatusText downloadStatus(const DownloadFigures& f, double rate, double elapsedSeconds) {
  StatusText text = figuresStatus(f, rate, elapsedSeconds);
  // Kept apart from the forms, so one tail serves every width; 0 still shows.
  if (f.retryIn >= 0) text.tail = "  trying again in " + std::to_string(f.retryIn) + " s";
  return text;
}

std::string downloadStatusText(const DownloadFigures& f, double rate, double elapsedSeconds) {
  const StatusText text = downloadStatus(f, rate, elapsedSeconds);
  return text.forms.front() + text.tail;
}

void DownloadMeter::update(const DownloadFigures& figures, Clock::time_point now) {
  // Leaving here first means the rate is sampled only at redraws.
  if (!meter_.due(now)) return;
  const double rate = meter_.rate(now, figures.received);
  meter_.draw(downloadStatus(figures, rate, meter_.elapsedSeconds(now)), now);
}

}  // namespace vlkr::patch
