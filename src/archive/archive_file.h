// The file behind every archive: written to a temporary beside its final
// name (never in a folder being archived) and renamed over that name only
// once the archive is complete and on disk; any failure removes the
// temporary and leaves whatever had the final name untouched. A link under
// the final name is replaced, never followed.
#pragma once

#include <string>

#include "archive/zip_writer.h"
#include "common/atomic_file.h"
#include "common/error.h"

namespace vlkr {

// The temporary for the archive at path, created 0666 less the umask (an
// archive being replaced hands its bits over instead).
[[nodiscard]] Result<AtomicFile> createArchiveFile(const std::string& path);

// Ends the archive (central directory, end records, flush), syncs the file
// and renames it over its final name. With checksum, "<path>.sha256" is
// written the same whole-or-nothing way and renamed right after the archive:
// one line as `sha256sum -c` reads it, with the digest the writer took while
// the archive was written. Failures come back unchanged.
[[nodiscard]] Error completeArchive(ZipWriter& zw, AtomicFile& file, bool checksum);

}  // namespace vlkr
