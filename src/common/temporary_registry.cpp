#include "common/temporary_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/files.h"

namespace vlkr {

namespace {

// A slot's life: free -> filling (its owner writes it) -> ready (published)
// -> free. A handler takes a ready slot to sweeping while it reads the name,
// so that the owner cannot free and refill it under the handler's eyes.
enum SlotState : int { kFree, kFilling, kReady, kSweeping };

struct Slot {
  std::atomic<int> state{kFree};
  int dir = -1;
  bool tree = false;
  char name[kTemporaryNameMax + 1] = {};
};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the table is read from a signal handler");

Slot gSlots[kTemporarySlots];
std::atomic<bool> gClosed{false};

int claimSlot() {
  for (size_t i = 0; i < kTemporarySlots; ++i) {
    int expected = kFree;
    if (gSlots[i].state.compare_exchange_strong(expected, kFilling)) return static_cast<int>(i);
  }
  return -1;
}

static_assert(kMaxTemporaryTreeDepth == kMaxTreeDepth + 4);

// Empties the folder open as fd and removes it, with nothing but system
// calls (no allocation, no stdio): opendir and readdir are not
// async-signal-safe, getdents64 is a plain system call. Each level costs a
// small buffer on the stack, and the depth is that of the trees the tool
// writes.
// True when name is gone.
bool removeTreeNow(int parent, const char* name, size_t level) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char buf[2048];
    // Removing while reading may skip entries: read again until a pass finds nothing.
    for (bool removed = true; removed;) {
      removed = false;
      if (::lseek(fd, 0, SEEK_SET) != 0) break;
      for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
          struct Entry {
            uint64_t ino;
            int64_t off;
            unsigned short reclen;
            unsigned char type;
            char name[1];
          };
          const auto* e = reinterpret_cast<const Entry*>(buf + at);
          at += e->reclen;
          const char* sub = e->name;
          if (std::strcmp(sub, ".") == 0 || std::strcmp(sub, "..") == 0) continue;
          // Only progress reads the folder again: what cannot go ends the loop.
          if ((e->type != DT_DIR && ::unlinkat(fd, sub, 0) == 0) ||
              (level < kMaxTemporaryTreeDepth && removeTreeNow(fd, sub, level + 1)))
            removed = true;
        }
      }
    }
    (void)::close(fd);
  }
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

}  // namespace

TemporaryRegistration::TemporaryRegistration(int dir, std::string_view name, Kind kind) {
  if (name.size() > kTemporaryNameMax || name.find('\0') != std::string_view::npos) return;
  const int i = claimSlot();
  if (i < 0) return;
  Slot& s = gSlots[i];
  s.dir = dir;
  s.tree = kind == Kind::Tree;
  std::memcpy(s.name, name.data(), name.size());
  s.name[name.size()] = '\0';
  // Sequentially consistent, like the store in closeTemporaryRegistry(): the
  // creator's later look at the flag and the handler's walk cannot both miss.
  s.state.store(kReady);
  slot_ = i;
}

TemporaryRegistration& TemporaryRegistration::operator=(TemporaryRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

void TemporaryRegistration::reset() {
  if (slot_ < 0) return;
  std::atomic<int>& state = gSlots[slot_].state;
  // A handler on another thread may be reading the name: wait the few
  // instructions until it is done. (One on this thread has finished before
  // this line runs again.)
  for (;;) {
    int expected = kReady;
    if (state.compare_exchange_weak(expected, kFree) ||
        (expected != kReady && expected != kSweeping))
      break;
    ::sched_yield();
  }
  slot_ = -1;
}

void removeRegisteredTemporaries() {
  for (Slot& s : gSlots) {
    int expected = kReady;
    if (!s.state.compare_exchange_strong(expected, kSweeping)) continue;
    if (s.tree)
      (void)removeTreeNow(s.dir, s.name, 1);
    else
      (void)::unlinkat(s.dir, s.name, 0);
    s.state.store(kReady);
  }
}

void closeTemporaryRegistry() {
  gClosed.store(true);
  removeRegisteredTemporaries();
}

bool temporaryRegistryClosed() {
  return gClosed.load();
}

}  // namespace vlkr
