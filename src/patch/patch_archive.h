// The patch archive: every "PCH-" folder of a directory packed into
// "vlkr-patches.zip" there, the folders removed once the archive is complete
// and on disk.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/work_folder.h"

namespace vlkr::patch {

// Prints everything it has to report. False when it printed a failure (an
// "[ERROR]" line, or that the directory could not be read); "[WARN]" lines
// and finding no patch folder are not failures.
// The folder is read, written and emptied through its descriptor; its shown
// name appears in the printed lines and errors (full paths).
// Each patch folder is locked as a job locks its working directory while it
// is packed and again while it is removed, and only then held open: any
// number of them packs under the usual limit on open files. One that another
// run holds is left alone with an "[ERROR]" line; one that another run has
// taken, or that has changed, since it was packed stays with a "[WARN]" line.
// With catalogueFolders (the folders the run's catalogue downloads into),
// a note before the compress line names the other folders packed too.
// Replacing an earlier archive is noted with its size and time.
[[nodiscard]] bool compressPatchDirectories(
    const WorkFolder& folder, const std::set<std::string>* catalogueFolders = nullptr);
// Writes zipPath whole or not at all, with "<zipPath>.sha256" beside it; an
// earlier archive of that name stays untouched on any failure.
[[nodiscard]] Error createBatchZip(const std::string& zipPath, const std::vector<std::string>& dirs,
                                   const std::string& basePath);

}  // namespace vlkr::patch
