// Unpacking a package entry by entry into a folder the caller made for it
// (a TemporaryFolder): every header is checked first, against the name
// rules, the package's layout and the room on the file system, so that a
// refused package leaves nothing but that folder behind. Every file and
// folder is created relative to open folder descriptors, exclusively, and
// never through a link.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "delivery/entry_rules.h"

namespace vlkr::delivery {

struct Survey {
  uint64_t entries = 0;
  uint64_t bytes = 0;  // declared, of all files
};

class ZipReader;
struct ZipEntry;

// The next entry's header, checked against the name rules and layout
// (shown names the archive); false after the last one.
[[nodiscard]] Result<bool> nextCheckedEntry(ZipReader& reader, const std::string& shown,
                                            const LayoutRule& layout, ZipEntry* entry);

// Reads every header of the archive open as fd; the first one that breaks
// a rule is the error.
[[nodiscard]] Result<Survey> surveyArchive(int fd, const std::string& shown,
                                           const LayoutRule& layout);

// Fails when the file system of the folder open as dir has not room for
// bytes more; shown names the folder.
[[nodiscard]] Error checkRoom(int dir, const std::string& shown, uint64_t bytes);

// Surveys, checks the room, then writes every entry below the folder open
// as dest (files 0644, folders 0755, less the umask). A name twice fails.
[[nodiscard]] Result<Survey> unpackArchive(int fd, const std::string& shown,
                                           const LayoutRule& layout, int dest,
                                           const std::string& shownDest);

}  // namespace vlkr::delivery
