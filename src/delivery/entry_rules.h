// What an entry of the two packages may be called and what it may be: the
// names and the layout the program's own archive writer produces, and the
// caps it keeps. Anything else is refused before a byte is unpacked.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vlkr::delivery {

enum class EntryKind { File, Folder, Link, Special };

// The writer's caps: a name fits the format's 16-bit length field, and a
// tree goes at most kMaxTreeDepth components below the folder that holds it.
inline constexpr size_t kMaxEntryNameBytes = 65535;

// A relative name of non-empty components other than "." and "..", without
// NUL, within the caps; a folder's name ends in "/", a file's does not.
Error checkEntryName(std::string_view name, EntryKind kind);

// Which entries a package may hold (the name already passed checkEntryName).
using LayoutRule = std::function<Error(std::string_view name, EntryKind kind)>;

// The air-gap package: exactly its three files under "airgap/".
inline constexpr const char* kRepoFileEntry = "airgap/vlkr-server-cache.repo";
inline constexpr const char* kRepositoriesEntry = "airgap/satellite_repositories.json";
inline constexpr const char* kCacheArchiveEntry = "airgap/vlkr-repo-cache.zip";
Error checkAirgapEntry(std::string_view name, EntryKind kind);

// The cache archive: everything inside folders "<repo id>-<16 hex digits>",
// as dnf names them, for the ids of the package's repo file.
bool isCacheFolderName(std::string_view name, const std::set<std::string>& ids);
LayoutRule cacheLayout(const std::set<std::string>& ids);

// The patch archive: everything inside folders named "PCH-...".
Error checkPatchEntry(std::string_view name, EntryKind kind);

// The top folder of an entry name ("" for a name without "/").
std::string_view topFolder(std::string_view name);

// The repo ids of a repo file as job 1 writes it: "[id]" lines whose ids
// end in "-vlkr-cache" and hold only the characters dnf allows, key=value
// lines, no control characters but line ends. Fails on anything else, or
// on a file without a stanza, naming the line.
Result<std::vector<std::string>> repoFileIds(std::string_view text);

}  // namespace vlkr::delivery
