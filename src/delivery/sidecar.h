// A package's SHA-256 and the ".sha256" file that travels beside it, one
// line as `sha256sum -c` reads it: 64 hex digits, two spaces (or " *"), the
// package's name.
#pragma once

#include <string>

#include "common/error.h"

namespace vlkr::delivery {

// The SHA-256 of the file open as fd, read from its start, as 64 lower-case
// hex digits; shown names it in errors.
[[nodiscard]] Result<std::string> fileSha256(int fd, const std::string& shown);

// The digest that name's sidecar, in the folder open as dir, gives for it.
// Missing: an error for which isNotFound() holds.
[[nodiscard]] Result<std::string> readSidecar(int dir, const std::string& name,
                                              const std::string& shownDir);

}  // namespace vlkr::delivery
