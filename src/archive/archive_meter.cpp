/*
 * Walks the sources to total their files and bytes, then turns the reports of entries and bytes
 * packed into a status line. The walk is a pair of functions that call each other, one listing a
 * folder, the other sorting its entries into folders, files and links. Figures advance on every
 * report, but text is built only when the status line is due for a redraw. Without a live status
 * line the walk is skipped.
 */
#include "archive/archive_meter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "common/dir_stream.h"
#include "common/fd.h"
#include "common/files.h"

namespace vlkr {

namespace {

// Size of what a link names when that is a regular file (packing reads it).
uint64_t linkedFileSize(int dirFd, const char* name) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void countEntry(int dirFd, const char* name, const struct stat& st, size_t level, TreeTotals* t);

// Counts no deeper than the archive walk goes (it refuses such a tree).
void countFolder(FileDescriptor fd, size_t level, TreeTotals* t) {
  const DirStream d = openDirStream(std::move(fd));
  if (!d) return;
  const int dirFd = ::dirfd(d.get());
  while (const struct dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // countTree starts at level 1, so a folder's own entries are counted one level further down,
    // and those in a folder already at kMaxTreeDepth are left out.
    if (level < kMaxTreeDepth) countEntry(dirFd, e->d_name, st, level + 1, t);
  }
}

void countEntry(int dirFd, const char* name, const struct stat& st, size_t level, TreeTotals* t) {
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW makes the open fail if the folder has been replaced by a link since it was
    // examined; a folder that cannot be opened adds nothing.
    FileDescriptor fd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) countFolder(std::move(fd), level, t);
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

StatusText archiveStatus(const ArchiveFigures& f, double rate, std::string_view name) {
  // Files that grew or appeared since the pre-walk push the totals up, never past 100%.
  const uint64_t filesTotal = std::max(f.filesTotal, f.filesDone);
  const uint64_t bytesTotal = std::max(f.bytesTotal, f.bytesDone);
  const std::string files = std::to_string(f.filesDone) + "/" + std::to_string(filesTotal);
  // With no bytes to count, as when the sources are all empty files, the share goes by files
  // instead, 3 of 4 for example.
  const std::string share = bytesTotal > 0 ? formatPercent(f.bytesDone, bytesTotal)
                                           : formatPercent(f.filesDone, filesTotal);
  // The name follows after the separator of each form.
  return {progressForms("files", files, f.bytesDone, bytesTotal, share, rate,
                        name.empty() ? "" : "  ", name.empty() ? "" : " "),
          std::string(name)};
}

std::string archiveStatusText(const ArchiveFigures& f, double rate, std::string_view name) {
  const StatusText text = archiveStatus(f, rate, name);
  return text.forms.front() + text.tail;
}

TreeTotals countTree(const std::string& path) {
  TreeTotals t;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return t;
  countEntry(AT_FDCWD, path.c_str(), st, 1, &t);
  return t;
}

ArchiveMeter::ArchiveMeter(const std::vector<std::string>& paths, StatusLine* line,
                           Clock::time_point start)
    : meter_(line, start) {
  if (!meter_.live()) return;
  for (const std::string& p : paths) {
    const TreeTotals t = countTree(p);
    figures_.filesTotal += t.files;
    figures_.bytesTotal += t.bytes;
  }
}

void ArchiveMeter::entry(std::string_view name, Clock::time_point now) {
  // The writer reports only the start of an entry, so a start also marks the one before as done:
  // at the third entry the line shows 2 files done.
  figures_.filesDone = filesStarted_;  // the one before is complete
  ++filesStarted_;
  name_.assign(name);
  redraw(now);
}

void ArchiveMeter::bytes(uint64_t n, Clock::time_point now) {
  figures_.bytesDone += n;
  redraw(now);
}

void ArchiveMeter::redraw(Clock::time_point now) {
  if (!meter_.due(now)) return;
  meter_.draw(archiveStatus(figures_, meter_.rate(now, figures_.bytesDone), name_), now);
}

}  // namespace vlkr
