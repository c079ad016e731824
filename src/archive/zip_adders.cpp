/*
 * Feeds files and folders from disk into a ZipWriter. The two folder functions differ in how the
 * walk starts and share visitForZip, which turns one walked item into one entry; its first error
 * ends the walk. addFileToZip adds a single file without a walk.
 */
#include "archive/zip_adders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "archive/source_file.h"
#include "archive/tree_walk.h"
#include "common/files.h"
#include "common/paths.h"

namespace vlkr {

namespace {

Error visitForZip(ZipWriter& zw, const std::string& basePath, const WalkItem& item) {
  // Must come first: an item whose status could not be read has a null st, which the lines below
  // use.
  if (item.err) return item.err;
  auto rel = relativePath(basePath, item.path);
  if (!rel.ok()) return Error::wrap("failed to compute relative path for " + item.path, rel.err);
  if (S_ISDIR(item.st->st_mode)) return zw.createDir(rel.value + "/");

  // The entry exists before the file is opened, so a failed open leaves an entry without data in
  // the archive.
  if (Error e = zw.createFile(rel.value))
    return Error::wrap("failed to create zip entry for " + rel.value, e);
  auto file = openItemForReading(item);
  if (!file.ok()) return Error::wrap("failed to open " + item.path, file.err);
  if (Error e = copySourceIntoEntry(zw, file.value, item.path))
    return Error::wrap("failed to write " + item.path + " to archive", e);
  return Error();
}

}  // namespace

Error addDirToZip(ZipWriter& zw, const std::string& dirPath, const std::string& basePath) {
  return walkTree(dirPath, [&](const WalkItem& item) { return visitForZip(zw, basePath, item); });
}

Error addOpenDirToZip(ZipWriter& zw, int dir, const std::string& dirPath,
                      const std::string& basePath, TreeStamp* stamp) {
  return walkOpenTree(dir, dirPath, [&](const WalkItem& item) {
    // The stamp comes before packing, so it holds the status the walk read, not one taken after
    // the content was copied.
    if (stamp) stamp->add(item);
    return visitForZip(zw, basePath, item);
  });
}

Error addFileToZip(ZipWriter& zw, const std::string& filePath, const std::string& dir, int base) {
  // c_str() ends at the first NUL, so such a path would reach the system cut short and name
  // another file.
  if (filePath.find('\0') != std::string::npos)
    return Error::wrap("failed to open " + showPath(filePath), refuseNul("open", filePath));
  // A link is not followed (the open refuses it): the members are this run's
  // own files, and a link in their place could bring in a file from anywhere.
  struct stat st;
  Result<SourceFile> file;
  if (::fstatat(base, filePath.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    file = Error::fromErrno(errno, "open", filePath);
  else
    file = openSourceAt(base, filePath, st, filePath, false);
  if (!file.ok()) return Error::wrap("failed to open " + filePath, file.err);
  const std::string entryName = dir.empty() ? baseName(filePath) : dir + "/" + baseName(filePath);
  // The file is already open here, so one that is refused leaves no entry behind.
  if (Error e = zw.createFile(entryName))
    return Error::wrap("failed to create zip entry for " + filePath, e);
  if (Error e = copySourceIntoEntry(zw, file.value, filePath))
    return Error::wrap("failed to write " + filePath + " to archive", e);
  return Error();
}

}  // namespace vlkr
