/*
 * Turns file and byte counts into status-line text, in forms from wide to lean, and draws it on a
 * StatusLine when that line is due. Download figures are handed in by the caller; archive figures
 * build up here, from totals walked before packing and from reports that reach the current
 * ArchiveMeter through a file-wide pointer. The meters and that pointer have no locking, so
 * making, feeding and destroying them must not overlap between threads.
 */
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

// The innermost live meter. Each one remembers its predecessor in outer_ and puts it back when
// destroyed, so nested meters must end in reverse order.
ArchiveMeter* gArchiveMeter = nullptr;

double secondsBetween(ProgressClock::time_point a, ProgressClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string percent(uint64_t done, uint64_t total) {
  // A total of zero counts as finished, which also avoids dividing by it. Percentages round down:
  // 2 of 3 gives 66%.
  const uint64_t p = total == 0 ? 100 : std::min<uint64_t>(100, done * 100 / total);
  return std::to_string(p) + "%";
}

std::string rateText(double rate) {
  return formatBytes(static_cast<uint64_t>(rate)) + "/s";
}

// The time left, without the word: the leaner forms leave it out.
std::string timeLeft(uint64_t done, uint64_t total, double rate) {
  // Without a rate there is nothing to divide by. Otherwise 300 of 1000 bytes at 100 a second
  // leave 7 seconds; the comparison below keeps the unsigned difference from wrapping once done
  // passes total.
  if (rate <= 0) return "--:--";
  return formatDuration(static_cast<double>(total > done ? total - done : 0) / rate);
}

// Size of what a link names when that is a regular file (packing reads it).
uint64_t linkedFileSize(int dirFd, const char* name) {
  struct stat st;
  // Flags of 0 make this call follow the link. A dangling link or one that names a folder adds no
  // bytes, though the link itself still counts as a file.
  if (::fstatat(dirFd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void countEntry(int dirFd, const char* name, const struct stat& st, size_t level,
                TreeTotals* t);

// Counts no deeper than the archive walk goes (it refuses such a tree).
void countFolder(int fd, size_t level, TreeTotals* t) {
  // On success the stream owns fd and closedir closes it; only after a failure must fd be closed
  // directly.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry that vanished or cannot be examined is left out; the totals are an estimate that
    // archiveStatus raises when the real figures pass them.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // level is the depth of the folder being read, 1 for the path given to countTree. Entries at
    // level kMaxTreeDepth are still counted, but nothing inside them is, which also bounds the
    // recursion and the open folders.
    if (level < kMaxTreeDepth) countEntry(::dirfd(d), e->d_name, st, level + 1, t);
  }
  ::closedir(d);
}

void countEntry(int dirFd, const char* name, const struct stat& st, size_t level,
                TreeTotals* t) {
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW makes the open fail if a link has replaced the folder since it was examined. A
    // folder that cannot be opened adds nothing.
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

// The oldest sample goes only when the next one is itself at least kSpan old, so the window does
// not shrink below that span once it has reached it. With samples at 0, 3 and 6 seconds, a call at
// 9 drops the one at 0 and measures from 3. One sample always remains, so front() is valid.
double RateWindow::sample(ProgressClock::time_point now, uint64_t done) {
  while (samples_.size() > 1 && now - samples_[1].first >= kSpan) samples_.pop_front();
  const auto& [then, doneThen] = samples_.front();
  const double seconds = secondsBetween(then, now);
  // Appending to a deque leaves references to its elements valid, so doneThen can still be read
  // below.
  samples_.emplace_back(now, done);
  if (seconds <= 0 || done < doneThen) return 0;
  return static_cast<double>(done - doneThen) / seconds;
}

StatusText downloadStatus(const DownloadFigures& f, double rate, double elapsedSeconds) {
  const std::string files = std::to_string(f.filesDone) + "/" + std::to_string(f.filesTotal);
  const std::string received = formatBytes(f.received);
  const std::string perSecond = rateText(rate);
  // The best figure known picks the layout: a full total gives share and time left, an estimate of
  // the remainder gives time left only, and with neither the elapsed time is shown.
  if (f.total >= 0) {
    // Bodies longer than announced (it can happen) push the total up.
    const uint64_t total = std::max(static_cast<uint64_t>(f.total), f.received);
    const std::string of = formatBytes(total), share = percent(f.received, total);
    const std::string left = timeLeft(f.received, total, rate);
    return {{"  downloaded " + files + "  " + received + " of " + of + "  " + share + "  " +
                 perSecond + "  " + left + " left",
             files + " " + received + "/" + of + " " + share + " " + perSecond + " " + left,
             files + " " + share + " " + perSecond + " " + left,
             files + " " + perSecond + " " + left},
            ""};
  }
  if (f.remaining >= 0) {
    // remaining is already a difference, so it is passed as a total of which nothing is done.
    const std::string left = timeLeft(0, static_cast<uint64_t>(f.remaining), rate);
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

StatusText archiveStatus(const ArchiveFigures& f, double rate, std::string_view name) {
  // Files that grew or appeared since the pre-walk push the totals up, never past 100%.
  const uint64_t filesTotal = std::max(f.filesTotal, f.filesDone);
  const uint64_t bytes = std::max(f.bytesTotal, f.bytesDone);
  const std::string files = std::to_string(f.filesDone) + "/" + std::to_string(filesTotal);
  const std::string done = formatBytes(f.bytesDone), of = formatBytes(bytes);
  // Empty files give no bytes to measure by, so the share then goes by file count: 3 of 4 files is
  // 75%.
  const std::string share =
      bytes > 0 ? percent(f.bytesDone, bytes) : percent(f.filesDone, filesTotal);
  const std::string perSecond = rateText(rate), left = timeLeft(f.bytesDone, bytes, rate);
  // The name follows after the separator of each form.
  const std::string wide = name.empty() ? "" : "  ", narrow = name.empty() ? "" : " ";
  return {{"  files " + files + "  " + done + " of " + of + "  " + share + "  " + perSecond +
               "  " + left + " left" + wide,
           files + " " + done + "/" + of + " " + share + " " + perSecond + " " + left + narrow,
           files + " " + share + " " + perSecond + " " + left + narrow,
           files + " " + perSecond + " " + left + narrow},
          std::string(name)};
}

std::string archiveStatusText(const ArchiveFigures& f, double rate, std::string_view name) {
  const StatusText text = archiveStatus(f, rate, name);
  return text.forms.front() + text.tail;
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
  // Sampling comes after the due check, so the window gains one sample per redraw, not one per
  // call.
  const double rate = rate_.sample(now, figures.received);
  line_->draw(downloadStatus(figures, rate, secondsBetween(start_, now)), now);
}

TreeTotals countTree(const std::string& path) {
  TreeTotals t;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return t;
  // AT_FDCWD lets the *at() calls resolve path just as lstat did above. As that did not follow
  // links, a path that is itself a link counts as one file.
  countEntry(AT_FDCWD, path.c_str(), st, 1, &t);
  return t;
}

ArchiveMeter::ArchiveMeter(const std::vector<std::string>& paths, StatusLine* line,
                           ProgressClock::time_point start)
    : line_(line), start_(start), rate_(start) {
  // An inert meter does not register either, so a live outer meter goes on receiving the reports.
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
  // Starting an entry is what completes its predecessor: the third call sets filesDone to 2.
  figures_.filesDone = filesStarted_;  // the one before is complete
  ++filesStarted_;
  name_.assign(name);
  redraw(now);
}

void ArchiveMeter::bytes(uint64_t n, ProgressClock::time_point now) {
  // Added before redraw decides whether to draw, so bytes reported between two redraws still
  // count.
  figures_.bytesDone += n;
  redraw(now);
}

void ArchiveMeter::redraw(ProgressClock::time_point now) {
  if (line_ == nullptr || now - start_ < StatusLine::kInterval || !line_->due(now)) return;
  const double rate = rate_.sample(now, figures_.bytesDone);
  line_->draw(archiveStatus(figures_, rate, name_), now);
}

void reportArchiveEntry(std::string_view name) {
  if (gArchiveMeter != nullptr) gArchiveMeter->entry(name);
}

void reportArchiveBytes(uint64_t n) {
  if (gArchiveMeter != nullptr) gArchiveMeter->bytes(n);
}

}  // namespace vlkr
