#include "common/temporary_registry.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace vlkr {

namespace {

// A slot's life: free -> filling (its owner writes it) -> ready (published)
// -> free. A handler takes a ready slot to sweeping while it reads the name,
// so that the owner cannot free and refill it under the handler's eyes.
enum SlotState : int { kFree, kFilling, kReady, kSweeping };

struct Slot {
  std::atomic<int> state{kFree};
  int dir = -1;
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

}  // namespace

TemporaryRegistration::TemporaryRegistration(int dir, std::string_view name) {
  if (name.size() > kTemporaryNameMax || name.find('\0') != std::string_view::npos) return;
  const int i = claimSlot();
  if (i < 0) return;
  Slot& s = gSlots[i];
  s.dir = dir;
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
