/*
 * Takes a package from a name in a folder to unpacked contents, in steps the caller must keep in
 * order: findPackage opens and hashes the file, checkSidecar compares the digest, and one of the
 * unpack functions reads the archive. FoundPackage carries the open descriptor through these
 * steps, so the file that was hashed is the one unpacked, even if its name has since been given to
 * another. The air-gap package is read in two layers, since its cache archive is a zip inside the
 * zip and can be judged only once the repo ids are known.
 */
#include "delivery/package_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "delivery/sidecar.h"
#include "delivery/unpack.h"
#include "delivery/zip_reader.h"

namespace vlkr::delivery {

namespace {

// More than any repo file job 1 writes for the repositories a Satellite has.
constexpr size_t kMaxRepoFileBytes = size_t{16} << 20;
constexpr const char* kInnerArchiveName = "vlkr-repo-cache.zip";

std::vector<std::string> topFolders(int dir, const std::string& shown) {
  std::vector<std::string> names;
  auto list = listDirAt(dir, shown);
  // A folder that cannot be listed gives an empty list, not an error.
  if (!list.ok()) return names;
  for (const DirEntry& e : list.value)
    if (e.type == EntryType::Dir) names.push_back(e.name);
  return names;
}

// The air-gap package's three entries: the repo file kept, the JSON file read
// through (its CRC checked), the cache archive written into scratch.
Error readAirgapEntries(const FoundPackage& p, int scratchFd, const std::string& innerShown,
                        std::string* repoFile) {
  // A first pass under the same rule as the reading below; if it fails, nothing has been written
  // into scratch yet.
  auto survey = surveyArchive(p.file.get(), p.name, checkAirgapEntry);
  if (!survey.ok()) return survey.err;
  auto reader = ZipReader::open(p.file.get(), p.name);
  if (!reader.ok()) return reader.err;
  std::set<std::string> seen;
  ZipEntry entry;
  for (;;) {
    auto more = nextCheckedEntry(reader.value, p.name, checkAirgapEntry, &entry);
    if (!more.ok()) return more.err;
    if (!more.value) break;
    if (!seen.insert(entry.name).second)
      return Error::make(p.name + ": " + entry.name + ": a name the package holds twice");
    if (entry.name == kRepoFileEntry) {
      // Tested before any data is read, because the repo file is collected in memory.
      if (entry.size > kMaxRepoFileBytes)
        return Error::make(p.name + ": " + entry.name + ": larger than any repo file job 1 writes");
      if (Error e = reader.value.readData(entry, [&](const char* data, size_t n) {
            repoFile->append(data, n);
            return Error();
          }))
        return e;
    } else if (entry.name == kCacheArchiveEntry) {
      // Room is checked against the entry's stated size before the file is created, so a full disk
      // is reported before the copying starts.
      if (Error e = checkRoom(scratchFd, innerShown, entry.size)) return e;
      // O_EXCL demands a name that is not yet taken, so an existing file is not overwritten. The
      // descriptor closes with this branch, and unpackMetadata opens the finished file again for
      // reading.
      FileDescriptor inner(::openat(scratchFd, kInnerArchiveName,
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!inner.valid()) return Error::fromErrno(errno, "open", innerShown);
      if (Error e = reader.value.readData(entry, [&](const char* data, size_t n) {
            return writeAllTo(inner.get(), std::string_view(data, n), innerShown);
          }))
        return e;
    } else {
      if (Error e = reader.value.readData(entry, [](const char*, size_t) { return Error(); }))
        return e;
    }
  }
  // checkAirgapEntry lets just three names through and duplicates are refused above, so a count of
  // 3 means that each of them was there.
  if (seen.size() != 3) return Error::make(p.name + ": not all three air-gap files are there");
  return {};
}

}  // namespace

bool findPackage(int dir, const std::string& shownDir, const std::string& name,
                 FoundPackage* found) {
  found->name = name;
  const std::string shown = joinPath(shownDir, name);
  // A symbolic link is not followed: the open fails with an error other than ENOENT, so the
  // package is reported as unreadable and not as absent.
  found->file.reset(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!found->file.valid()) {
    if (errno == ENOENT) return false;
    found->unread = Error::fromErrno(errno, "open", shown);
    return true;
  }
  struct stat st;
  // From here on the open descriptor is examined and not the name, so the type check and the
  // digest concern the same file. Whenever unread is set, sha256 stays empty.
  if (::fstat(found->file.get(), &st) != 0) {
    found->unread = Error::fromErrno(errno, "stat", shown);
  } else if (!S_ISREG(st.st_mode)) {
    found->unread = Error::make(shown + ": not a regular file");
  } else {
    auto digest = fileSha256(found->file.get(), shown);
    if (digest.ok())
      found->sha256 = digest.value;
    else
      found->unread = digest.err;
  }
  return true;
}

Error checkSidecar(int dir, const std::string& shownDir, const FoundPackage& p) {
  auto expected = readSidecar(dir, p.name, shownDir);
  if (!expected.ok()) {
    // A missing sidecar gets its own message and no errno, which makes the import ask for the
    // package to be carried over again; other read errors are passed on as they are.
    if (expected.err.isNotFound()) return Error::make(p.name + ".sha256 is missing");
    return expected.err;
  }
  // p.sha256 must already be filled in, so a package with unread set does not belong here.
  if (expected.value != p.sha256)
    return Error::make("the digest does not match " + p.name + ".sha256 (" + expected.value + ")");
  return {};
}

Result<Metadata> unpackMetadata(const FoundPackage& p, int scratchFd,
                                const std::string& shownScratch, int cacheDest,
                                const std::string& shownCacheDest) {
  Metadata m;
  const std::string innerShown = joinPath(shownScratch, kInnerArchiveName);
  Error read = readAirgapEntries(p, scratchFd, innerShown, &m.repoFile);
  // The inner archive may be partly written by now; it is removed on each failure path, and
  // unlinking a name that was never created does no harm.
  if (read) {
    (void)::unlinkat(scratchFd, kInnerArchiveName, 0);
    return read;
  }
  // The ids must come before the cache archive is unpacked, as they define which top folders it
  // may hold.
  auto ids = repoFileIds(m.repoFile);
  if (!ids.ok()) {
    (void)::unlinkat(scratchFd, kInnerArchiveName, 0);
    return Error::wrap(p.name + ": " + kRepoFileEntry, ids.err);
  }
  m.ids = ids.value;
  FileDescriptor inner(::openat(scratchFd, kInnerArchiveName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // Unlinked at once: the open descriptor is all the unpack needs.
  (void)::unlinkat(scratchFd, kInnerArchiveName, 0);
  if (!inner.valid()) return Error::fromErrno(errno, "open", innerShown);
  const std::set<std::string> idSet(m.ids.begin(), m.ids.end());
  auto unpacked = unpackArchive(inner.get(), p.name + ": " + kCacheArchiveEntry, cacheLayout(idSet),
                                cacheDest, shownCacheDest);
  if (!unpacked.ok()) return unpacked.err;
  // Listed from the disk, so cacheDest should start without folders of its own: one already there
  // would be taken for part of the package. The inner archive is gone by now and, being a file,
  // would not be listed anyway.
  m.cacheFolders = topFolders(cacheDest, shownCacheDest);
  return m;
}

Result<std::vector<std::string>> unpackPatches(const FoundPackage& p, int dest,
                                               const std::string& shownDest) {
  // A single layer: the patch archive is unpacked straight from the descriptor that was hashed,
  // with no scratch file between.
  auto unpacked = unpackArchive(p.file.get(), p.name, checkPatchEntry, dest, shownDest);
  if (!unpacked.ok()) return unpacked.err;
  return topFolders(dest, shownDest);
}

}  // namespace vlkr::delivery
