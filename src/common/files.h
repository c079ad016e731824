// File-system helpers: whole-file reads and writes with the project's
// permission rules, sorted listings by the entries' own types, the working
// directory for success lines. System failures come back as Error values
// built from errno (so isNotFound() works through any wrapping).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"

namespace vlkr {

// A path with a NUL byte would name another file at the system call (the C
// string ends there): every helper here refuses one with this error, which
// shows the NUL escaped.
Error refuseNul(const std::string& op, std::string_view path);
// The path for messages, NUL bytes shown as "\x00".
std::string showPath(std::string_view path);

// Reads the whole file.
Result<std::string> readWholeFile(const std::string& path);
// The same for path taken from the folder open as dir.
Result<std::string> readWholeFileAt(int dir, const std::string& path);
// Writes data as the whole content of path in place: a missing file is
// created with mode (less the umask), an existing one is truncated and keeps
// its bits. For fixtures and special files; what the tool hands over goes
// through writeFileAtomically (common/atomic_file.h).
Error writeWholeFile(const std::string& path, std::string_view data, mode_t mode);
// Writes all of data to fd; errors name path.
Error writeAllTo(int fd, std::string_view data, const std::string& path);

// Asks the kernel to back a large buffer with huge pages where it can: one
// fault per 2 MiB instead of one per page when the buffer is first filled.
// Does nothing for small buffers or where the system has no such support.
void adviseHugePages(const void* data, size_t size);

enum class EntryType { File, Dir, Symlink, Other };
struct DirEntry {
  std::string name;
  EntryType type;
};
// Lists a folder sorted by name (byte-wise); types are the entries' own (lstat).
Result<std::vector<DirEntry>> listDir(const std::string& path);
// The same for the folder open as dir (see listNamesAt); path names it in errors.
Result<std::vector<DirEntry>> listDirAt(int dir, const std::string& path);
// The names in the folder open as dir ("." and ".." left out), sorted
// byte-wise; dir stays open and usable. path names the folder in errors.
Result<std::vector<std::string>> listNamesAt(int dir, const std::string& path);

// stat() following links; the error names "stat" and the path.
Error statPath(const std::string& path);
// The same for path taken from the folder open as dir.
Error statAt(int dir, const std::string& path);

// The working directory as the system reports it.
Result<std::string> workingDir();

// Creates a folder and its missing parents with mode (less the umask).
Error makeDirs(const std::string& path, mode_t mode);

// The deepest tree the tool creates, packs or removes: at most this many
// path components below the folder that holds the tree (a patch folder's
// files below the working directory, a cache folder's below the cache root).
// Each level costs the archive walk and the removal one open folder and a
// stack frame, so a deeper tree is refused instead of exhausting either.
inline constexpr size_t kMaxTreeDepth = 64;
// The error for an item more than kMaxTreeDepth components deep.
Error refuseTooDeep(std::string_view path);

// Removes a tree: removes what it can and returns the first failure; a path
// that does not exist counts as removed. Links are removed, never followed;
// the walk goes through open folders, so the length of the whole path does
// not matter. Nothing more than kMaxTreeDepth levels down (path itself
// being the first) is entered: refuseTooDeep names it.
Error removeTree(const std::string& path);
// The same for name in the folder open as parent; shown names it in errors.
// maxDepth levels at most (name itself being the first).
Error removeTreeAt(int parent, const std::string& name, const std::string& shown,
                   size_t maxDepth = kMaxTreeDepth);
// The same for the folder open as dir, which is name in parent: what is below
// it is reached through dir, so it is that folder that is emptied, whatever
// has become of its name; the emptied folder is then removed by name.
Error removeOpenTreeAt(int parent, const std::string& name, int dir, const std::string& shown);

}  // namespace vlkr
