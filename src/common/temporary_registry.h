// The temporaries being written right now, in a fixed table that a signal
// handler can walk without locks or allocation to remove them before the
// process ends (removeRegisteredTemporaries). Each slot holds a folder
// descriptor and a name in a fixed buffer; a slot is filled before it is
// published, so a handler arriving mid-update sees it whole or not at all.
// Any thread may register and unregister; slots are claimed by compare and
// swap.
//
// Order that keeps a signal from leaving a file behind: register the name,
// then create the file, then ask temporaryRegistryClosed() (a handler on
// another thread may have walked the table in between); remove the file,
// or rename it away, before unregistering. Removing a name that is already
// gone does no harm.
//
// A folder being filled (an unpack) registers as a tree: the handler then
// removes it with everything in it, through the same system calls only.
//
// A full table (or a name too long for a slot) breaks no write: the file is
// written as always, unregistered, and a signal leaves it for the next run in
// that folder to remove (removeStaleTemporaries), as SIGKILL would.
#pragma once

#include <cstddef>
#include <string_view>

namespace vlkr {

inline constexpr size_t kTemporarySlots = 128;
inline constexpr size_t kTemporaryNameMax = 63;  // bytes, without the terminating NUL
// How deep a registered tree is emptied: the deepest tree the tool writes
// (kMaxTreeDepth, common/files.h, below the folder that holds it) and the
// few folders a registered tree may hold above that one (an unpack's own
// folder inside the check's scratch folder).
inline constexpr size_t kMaxTemporaryTreeDepth = 64 + 4;

// One registered temporary; unregisters when it ends. Empty when the table
// had no room.
class TemporaryRegistration {
 public:
  TemporaryRegistration() = default;
  enum class Kind { File, Tree };
  // Registers name in the folder open as dir.
  TemporaryRegistration(int dir, std::string_view name, Kind kind = Kind::File);
  ~TemporaryRegistration() { reset(); }
  TemporaryRegistration(TemporaryRegistration&& other) noexcept : slot_(other.slot_) {
    other.slot_ = -1;
  }
  TemporaryRegistration& operator=(TemporaryRegistration&& other) noexcept;
  TemporaryRegistration(const TemporaryRegistration&) = delete;
  TemporaryRegistration& operator=(const TemporaryRegistration&) = delete;

  bool registered() const { return slot_ >= 0; }
  void reset();

 private:
  int slot_ = -1;
};

// Removes every registered temporary (trees with their contents, at most
// kMaxTreeDepth levels down). Async-signal-safe.
void removeRegisteredTemporaries();

// For the handler that ends the process: from now on every temporary
// created counts as removed at once (see temporaryRegistryClosed), then the
// registered ones are removed. Async-signal-safe.
void closeTemporaryRegistry();
// Whether closeTemporaryRegistry() has run: a temporary created now must be
// removed by its creator.
bool temporaryRegistryClosed();

}  // namespace vlkr
