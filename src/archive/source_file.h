// The files an archive reads. Only regular files are opened for their
// content: a FIFO would hold the run for ever, and opening a device can have
// effects of its own. A file is read whole and checked afterwards: one that
// changed while it was read fails instead of leaving an entry that is
// neither its old content nor its new.
#pragma once

#include <sys/stat.h>

#include <string>

#include "archive/zip_writer.h"
#include "common/error.h"
#include "common/fd.h"

namespace vlkr {

struct SourceFile {
  FileDescriptor fd;
  struct stat st {};  // as it was when opened
};

// Refuses a FIFO, socket or device: "open <path>: is a FIFO, not a regular
// file" ("links to a FIFO" when reached through a link). Regular files and
// folders pass (a folder then fails at the read, as reading one does).
Error refuseSpecialFile(const struct stat& st, const std::string& path, bool viaLink);

// Opens name in dir (never through a link) after seen, its status, passed
// refuseSpecialFile; never waits, and checks the opened file's type again.
Result<SourceFile> openSourceAt(int dir, const std::string& name, const struct stat& seen,
                                const std::string& path, bool viaLink);

// Streams the whole file into the open entry through a fixed buffer. A read
// that ends short of the size seen at open, or a size or change time that
// differs afterwards, fails with "read <path>: file changed while it was
// being archived". Writer failures come back as they are.
Error copySourceIntoEntry(ZipWriter& zw, const SourceFile& file, const std::string& path);

}  // namespace vlkr
