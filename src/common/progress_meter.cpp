#include "common/progress_meter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/files.h"

namespace vlkr {

namespace {

ArchiveMeter* gArchiveMeter = nullptr;

double secondsBetween(ProgressClock::time_point a, ProgressClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string percent(uint64_t done, uint64_t total) {
  const uint64_t p = total == 0 ? 100 : std::min<uint64_t>(100, done * 100 / total);
  return std::to_string(p) + "%";
}

std::string rateText(double rate) {
  return formatBytes(static_cast<uint64_t>(rate)) + "/s";
}

std::string timeLeft(uint64_t done, uint64_t total, double rate) {
  if (rate <= 0) return "--:-- left";
  return formatDuration(static_cast<double>(total > done ? total - done : 0) / rate) + " left";
}

// Size of what a link names when that is a regular file (packing reads it).
uint64_t linkedFileSize(int dirFd, const char* name) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void countEntry(int dirFd, const char* name, const struct stat& st, size_t level,
                TreeTotals* t);

// Counts no deeper than the archive walk goes (it refuses such a tree).
void countFolder(int fd, size_t level, TreeTotals* t) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (level < kMaxTreeDepth) countEntry(::dirfd(d), e->d_name, st, level + 1, t);
  }
  ::closedir(d);
}

void countEntry(int dirFd, const char* name, const struct stat& st, size_t level,
                TreeTotals* t) {
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) countFolder(fd, level, t);
    return;
  }
  ++t->files;
  if (S_ISREG(st.st_mode)) {
    t->bytes += static_cast<uint64_t>(st.st_size);
  } else if (S_ISLNK(st.st_mode)) {
    t->bytes += linkedFileSize(dirFd, name);
  }
}

}  // namespace

double RateWindow::sample(ProgressClock::time_point now, uint64_t done) {
  while (samples_.size() > 1 && now - samples_[1].first >= kSpan) samples_.pop_front();
  const auto& [then, doneThen] = samples_.front();
  const double seconds = secondsBetween(then, now);
  samples_.emplace_back(now, done);
  if (seconds <= 0 || done < doneThen) return 0;
  return static_cast<double>(done - doneThen) / seconds;
}

std::string downloadStatusText(const DownloadFigures& f, double rate, double elapsedSeconds) {
  std::string s = "  downloaded " + std::to_string(f.filesDone) + "/" +
                  std::to_string(f.filesTotal) + "  " + formatBytes(f.received);
  if (f.total >= 0) {
    // Bodies longer than announced (it can happen) push the total up.
    const uint64_t total = std::max(static_cast<uint64_t>(f.total), f.received);
    s += " of " + formatBytes(total) + "  " + percent(f.received, total) + "  " + rateText(rate) +
         "  " + timeLeft(f.received, total, rate);
  } else if (f.remaining >= 0) {
    s += "  " + rateText(rate) + "  " + timeLeft(0, static_cast<uint64_t>(f.remaining), rate);
  } else {
    s += "  " + rateText(rate) + "  " + formatDuration(elapsedSeconds) + " elapsed";
  }
  return s;
}

std::string archiveStatusText(const ArchiveFigures& f, double rate, std::string_view name) {
  // Files that grew or appeared since the pre-walk push the totals up, never past 100%.
  const uint64_t files = std::max(f.filesTotal, f.filesDone);
  const uint64_t bytes = std::max(f.bytesTotal, f.bytesDone);
  std::string s = "  files " + std::to_string(f.filesDone) + "/" + std::to_string(files) + "  " +
                  formatBytes(f.bytesDone) + " of " + formatBytes(bytes) + "  ";
  s += bytes > 0 ? percent(f.bytesDone, bytes) : percent(f.filesDone, files);
  s += "  " + rateText(rate) + "  " + timeLeft(f.bytesDone, bytes, rate);
  if (!name.empty()) {
    s += "  ";
    s += name;
  }
  return s;
}

DownloadMeter::DownloadMeter(StatusLine* line, ProgressClock::time_point start)
    : line_(line), start_(start), rate_(start) {}

DownloadMeter::~DownloadMeter() {
  if (line_ != nullptr) line_->erase(true);
}

bool DownloadMeter::due(ProgressClock::time_point now) const {
  // Nothing shows for a run done within the first interval.
  return line_ != nullptr && now - start_ >= StatusLine::kInterval && line_->due(now);
}

void DownloadMeter::update(const DownloadFigures& figures, ProgressClock::time_point now) {
  if (!due(now)) return;
  const double rate = rate_.sample(now, figures.received);
  line_->draw(downloadStatusText(figures, rate, secondsBetween(start_, now)), now);
}

TreeTotals countTree(const std::string& path) {
  TreeTotals t;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return t;
  countEntry(AT_FDCWD, path.c_str(), st, 1, &t);
  return t;
}

ArchiveMeter::ArchiveMeter(const std::vector<std::string>& paths, StatusLine* line,
                           ProgressClock::time_point start)
    : line_(line), start_(start), rate_(start) {
  if (line_ == nullptr) return;
  for (const std::string& p : paths) {
    const TreeTotals t = countTree(p);
    figures_.filesTotal += t.files;
    figures_.bytesTotal += t.bytes;
  }
  outer_ = gArchiveMeter;
  gArchiveMeter = this;
}

ArchiveMeter::~ArchiveMeter() {
  if (line_ == nullptr) return;
  gArchiveMeter = outer_;
  line_->erase(true);
}

void ArchiveMeter::entry(std::string_view name, ProgressClock::time_point now) {
  figures_.filesDone = filesStarted_;  // the one before is complete
  ++filesStarted_;
  name_.assign(name);
  redraw(now);
}

void ArchiveMeter::bytes(uint64_t n, ProgressClock::time_point now) {
  figures_.bytesDone += n;
  redraw(now);
}

void ArchiveMeter::redraw(ProgressClock::time_point now) {
  if (line_ == nullptr || now - start_ < StatusLine::kInterval || !line_->due(now)) return;
  const double rate = rate_.sample(now, figures_.bytesDone);
  line_->draw(archiveStatusText(figures_, rate, name_), now);
}

void reportArchiveEntry(std::string_view name) {
  if (gArchiveMeter != nullptr) gArchiveMeter->entry(name);
}

void reportArchiveBytes(uint64_t n) {
  if (gArchiveMeter != nullptr) gArchiveMeter->bytes(n);
}

}  // namespace vlkr
