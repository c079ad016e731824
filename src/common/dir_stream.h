// The one owner of a directory stream (opendir, fdopendir): closed, with the
// descriptor under it, on destruction.
#pragma once

#include <dirent.h>

#include "common/c_handle.h"
#include "common/fd.h"

namespace vlkr {

using DirStream = CHandle<DIR, ::closedir>;

// A stream over the folder open as dir, which it takes over: the stream
// closes it, or, when no stream can be had, it is closed here and errno
// still says why.
[[nodiscard]] DirStream openDirStream(FileDescriptor dir);

}  // namespace vlkr
