// The file behind every archive: written to a temporary beside its final
// name (never in a folder being archived) and renamed over that name only
// once the archive is complete and on disk; any failure removes the
// temporary and leaves whatever had the final name untouched. A link under
// the final name is replaced, never followed.
#pragma once

#include <fcntl.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/zip_writer.h"
#include "common/error.h"

namespace vlkr {

// One archive to write and how its failures read.
struct ArchiveTarget {
  std::string path;                     // the final name, relative to base
  int base = AT_FDCWD;                  // the folder path starts from
  std::string shownName;                // names the archive (and its checksum) in errors
  std::vector<std::string> meterPaths;  // what the status line counts beforehand
  // Also "<path>.sha256", written the same whole-or-nothing way and renamed
  // right after the archive: one line as `sha256sum -c` reads it, with the
  // digest the writer took while the archive was written.
  bool checksum = false;
  // Wrap a failure to create the temporary and one to finish the archive
  // (central directory, end records, flush, sync, rename); "" leaves it bare.
  std::string createContext;
  std::string finishContext;

  // path below base, named by path itself: its failures read "failed to
  // create <path>: ..." and "failed to finish <path>: ...".
  static ArchiveTarget named(const std::string& path, int base, std::vector<std::string> meterPaths,
                             bool checksum = false);
};

// Creates the temporary (0666 less the umask; an archive being replaced
// hands its bits over instead), has fill add the entries through a writer
// that drives a status line over target.meterPaths, then finishes and
// renames. A failure of fill comes back unchanged.
[[nodiscard]] Error writeArchive(const ArchiveTarget& target,
                                 const std::function<Error(ZipWriter&)>& fill);

}  // namespace vlkr
