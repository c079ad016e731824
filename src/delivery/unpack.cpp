/*
 * Unpacks a zip archive in two passes over the same descriptor. unpackArchive first has
 * surveyArchive check the entries and add up their sizes, compares the sum with the free space,
 * and only then opens a new reader to write files and folders below dest. Both passes draw their
 * entries through nextCheckedEntry, so an entry reaches the disk only after its name and place
 * have been checked. FolderChain opens a path one component at a time and keeps the last folders
 * open between entries.
 */
#include "delivery/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/fd.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "delivery/zip_reader.h"

namespace vlkr::delivery {

namespace {

constexpr const char* kTwice = "a name the package holds twice";

// The open folders of the last entry's parent, so that a folder's many
// files do not reopen its whole chain each.
class FolderChain {
 public:
  // root stays the caller's: it is kept as a plain number, is not closed here and must stay open
  // as long as the chain is used.
  FolderChain(int root, std::string shownRoot) : root_(root), shownRoot_(std::move(shownRoot)) {}

  // The folder holding name's last component, made as needed.
  Result<int> parentOf(std::string_view name) {
    // Only what stands before a slash becomes a part: "a/b/f" gives a and b, while "f" gives none
    // and leads to root itself.
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
      const size_t slash = name.find('/', at);
      if (slash == std::string_view::npos) break;
      parts.push_back(name.substr(at, slash - at));
      at = slash + 1;
    }
    size_t same = 0;
    while (same < parts.size() && same < names_.size() && names_[same] == parts[same]) ++same;
    // names_ and fds_ are kept in step, and shrinking fds_ closes the folders left behind. After
    // "a/b/f", the name "a/c/g" keeps a, closes b and opens c below a.
    names_.resize(same);
    fds_.resize(same);
    for (size_t i = same; i < parts.size(); ++i) {
      const int parent = i == 0 ? root_ : fds_[i - 1].get();
      const std::string part(parts[i]);
      // EEXIST is no error, since many entries share a folder. It does not tell what exists, so
      // the open below must still find a folder, and it does not follow a link.
      if (::mkdirat(parent, part.c_str(), 0755) != 0 && errno != EEXIST)
        return Error::fromErrno(errno, "mkdir", shown(name));
      FileDescriptor fd(
          ::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // A file of this name came first: the package names it twice.
      if (!fd.valid() && errno == ENOTDIR) return Error::make(shown(name) + ": " + kTwice);
      if (!fd.valid()) return Error::fromErrno(errno, "open", shown(name));
      names_.push_back(part);
      fds_.push_back(std::move(fd));
    }
    // The descriptor still belongs to the chain, and a later call for another folder may close it,
    // so use it before calling again and do not close it.
    return parts.empty() ? root_ : fds_.back().get();
  }

  std::string shown(std::string_view name) const { return joinPath(shownRoot_, visibleText(name)); }

 private:
  int root_;
  std::string shownRoot_;
  std::vector<std::string> names_;
  std::vector<FileDescriptor> fds_;
};

// One trailing slash is dropped first, so "a/b/" gives "b" and not "".
std::string lastComponent(std::string_view name) {
  if (name.ends_with('/')) name.remove_suffix(1);
  const size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

Error unpackFile(ZipReader& reader, const ZipEntry& entry, FolderChain& chain) {
  auto parent = chain.parentOf(entry.name);
  if (!parent.ok()) return parent.err;
  const std::string shown = chain.shown(entry.name);
  // O_EXCL demands a new name, so an entry cannot overwrite what an earlier one wrote, be it a
  // file or a folder.
  FileDescriptor file(::openat(parent.value, lastComponent(entry.name).c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid()) {
    if (errno == EEXIST) return Error::make(shown + ": " + kTwice);
    return Error::fromErrno(errno, "open", shown);
  }
  if (Error e = reader.readData(entry, [&](const char* data, size_t n) {
        return writeAllTo(file.get(), std::string_view(data, n), shown);
      }))
    return e;
  // Closing can report a write that failed late, so its error counts as the entry's own.
  return file.close(shown);
}

// This relies on the folder's name ending in a slash: "a/b/" becomes "a/b/x", whose parents are a
// and b, and x itself is not created. A folder that already exists is accepted.
Error unpackFolder(const ZipEntry& entry, FolderChain& chain) {
  // The chain makes every folder of a path, this one included.
  auto made = chain.parentOf(entry.name + "x");
  return made.err;
}

}  // namespace

// There are three outcomes: an error, false at the end of the archive, or true with entry filled
// and checked. The name is checked before the layout, so layout sees only names that passed.
Result<bool> nextCheckedEntry(ZipReader& reader, const std::string& shown, const LayoutRule& layout,
                              ZipEntry* entry) {
  auto more = reader.next(entry);
  if (!more.ok() || !more.value) return more;
  if (Error e = checkEntryName(entry->name, entry->kind)) return Error::wrap(shown, e);
  if (Error e = layout(entry->name, entry->kind)) return Error::wrap(shown, e);
  return true;
}

// Nothing is written here, so an archive whose last entry breaks a rule is refused before dest is
// touched.
Result<Survey> surveyArchive(int fd, const std::string& shown, const LayoutRule& layout) {
  auto reader = ZipReader::open(fd, shown);
  if (!reader.ok()) return reader.err;
  Survey survey;
  ZipEntry entry;
  for (;;) {
    auto more = nextCheckedEntry(reader.value, shown, layout, &entry);
    if (!more.ok()) return more.err;
    if (!more.value) return survey;
    ++survey.entries;
    survey.bytes += entry.size;
  }
}

Error checkRoom(int dir, const std::string& shown, uint64_t bytes) {
  struct statvfs fs;
  if (::fstatvfs(dir, &fs) != 0) return Error::fromErrno(errno, "statvfs", shown);
  // f_bavail counts the blocks open to unprivileged users, and widening it first keeps the product
  // in 64 bits. With 1000 blocks of 4096 bytes, 4096000 bytes still pass and 4096001 fail.
  const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (bytes > room)
    return Error::fromErrno(ENOSPC, shown + ": " + std::to_string(bytes) + " bytes to unpack, " +
                                        std::to_string(room) + " free");
  return {};
}

Result<Survey> unpackArchive(int fd, const std::string& shown, const LayoutRule& layout, int dest,
                             const std::string& shownDest) {
  auto survey = surveyArchive(fd, shown, layout);
  if (!survey.ok()) return survey.err;
  if (Error e = checkRoom(dest, shownDest, survey.value.bytes)) return e;
  // The survey's reader has run to the end, so a new one starts again at the first entry.
  auto reader = ZipReader::open(fd, shown);
  if (!reader.ok()) return reader.err;
  FolderChain chain(dest, shownDest);
  ZipEntry entry;
  for (;;) {
    // The same checks again: the file could have changed since the survey.
    auto more = nextCheckedEntry(reader.value, shown, layout, &entry);
    if (!more.ok()) return more.err;
    // The totals returned are those of the first pass.
    if (!more.value) return survey;
    Error e = entry.kind == EntryKind::Folder ? unpackFolder(entry, chain)
                                              : unpackFile(reader.value, entry, chain);
    // Entries written before the error stay in dest, so after a failure the folder must not be
    // taken as complete.
    if (e) return e;
  }
}

}  // namespace vlkr::delivery
