// The registry of temporaries that a signal removes, and the handler that
// then ends the process by that same signal. Handler cases run in a forked
// child, which the signal ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/temporary_registry.h"
#include "test_support.h"

using namespace vlkr;

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void touch(const std::string& name) { ASSERT_OK(writeWholeFile(scratch_ / name, "x", 0644)); }
  std::vector<std::string> names() {
    std::vector<std::string> n;
    for (const auto& e : listDir(scratch_.path()).value) n.push_back(e.name);
    return n;
  }
  // The wait status of a child that runs body and exits with its result.
  int inChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      struct rlimit none = {0, 0};
      ::setrlimit(RLIMIT_CORE, &none);  // SIGQUIT would leave a core file
      ::_exit(body());
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
  }

  vlkr_test::ScratchDir scratch_{"vlkr-registry"};
  FileDescriptor dir_{::open(scratch_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
};

TEST_F(RegistryTest, RemovesWhatIsRegisteredUpToAFullTableAndNothingElse) {
  std::vector<TemporaryRegistration> held;
  for (size_t i = 0; i < kTemporarySlots; ++i) {
    std::string name = "t";
    name += std::to_string(i);
    touch(name);
    held.emplace_back(dir_.get(), name);
    ASSERT_TRUE(held.back().registered()) << i;
  }
  touch("overflow");
  TemporaryRegistration overflow(dir_.get(), "overflow");
  EXPECT_FALSE(overflow.registered());  // the table is full

  touch("t5-unregistered");
  held[5] = TemporaryRegistration(dir_.get(), "t5-unregistered");
  held[5].reset();
  touch("late");
  TemporaryRegistration late(dir_.get(), "late");  // takes the slot that was freed
  EXPECT_TRUE(late.registered());

  // Names that do not fit a slot whole are not registered, never cut.
  const std::string longest(kTemporaryNameMax, 'n');
  touch(longest);
  EXPECT_FALSE(TemporaryRegistration(dir_.get(), longest + "n").registered());
  EXPECT_FALSE(TemporaryRegistration(dir_.get(), std::string("late\0x", 6)).registered());

  removeRegisteredTemporaries();
  EXPECT_EQ(names(), (std::vector<std::string>{longest, "overflow", "t5", "t5-unregistered"}));
}

// Threads register and unregister while sweeps run beside them: each
// registration gets a slot of its own, and every slot is free again after.
TEST_F(RegistryTest, ConcurrentRegistrationsAndSweepsLoseNoSlot) {
  std::atomic<int> refused{0};
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    while (!stop) removeRegisteredTemporaries();
  });
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<TemporaryRegistration> mine;
      for (int i = 0; i < 3000; ++i) {
        mine.emplace_back(dir_.get(), "absent-" + std::to_string(t));
        if (!mine.back().registered()) ++refused;
        if (mine.size() == kTemporarySlots / 4) mine.clear();
      }
    });
  }
  for (auto& t : threads) t.join();
  stop = true;
  sweeper.join();
  EXPECT_EQ(refused, 0);
  std::vector<TemporaryRegistration> fill;
  for (size_t i = 0; i < kTemporarySlots; ++i) {
    fill.emplace_back(dir_.get(), "absent");
    ASSERT_TRUE(fill.back().registered()) << i;
  }
}

// A temporary in flight is what a signal takes away; the write then fails
// and the earlier file stays. A full table breaks no write.
TEST_F(RegistryTest, AnAtomicFileIsRegisteredWhileInFlightAndWritesOnWhenTheTableIsFull) {
  const std::string p = scratch_ / "f";
  ASSERT_OK(writeWholeFile(p, "earlier", 0644));
  {
    auto f = AtomicFile::create(p, 0644);
    ASSERT_OK(f);
    ASSERT_OK(writeAllTo(f.value.fd(), "half", p));
    EXPECT_EQ(names().size(), 2u);
    removeRegisteredTemporaries();
    EXPECT_EQ(names(), std::vector<std::string>{"f"});
    EXPECT_TRUE(f.value.commit());
  }
  EXPECT_EQ(readWholeFile(p).value, "earlier");

  std::vector<TemporaryRegistration> fill;
  for (size_t i = 0; i < kTemporarySlots; ++i) fill.emplace_back(dir_.get(), "absent");
  {
    auto f = AtomicFile::create(p, 0644);
    ASSERT_OK(f);
    removeRegisteredTemporaries();
    EXPECT_EQ(names().size(), 2u);  // not registered: left to the next run's sweep
    ASSERT_OK(writeAllTo(f.value.fd(), "whole", p));
    ASSERT_OK(f.value.commit());
  }
  EXPECT_EQ(readWholeFile(p).value, "whole");
  EXPECT_EQ(names(), std::vector<std::string>{"f"});
}

// Each signal, on the main thread or on a helper thread (which hands it to
// the main one): the temporaries in flight go, whichever thread made them,
// and the process dies by that signal.
TEST_F(RegistryTest, ASignalRemovesTheTemporariesAndEndsTheProcessByIt) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    for (const bool toHelper : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (toHelper ? " at a helper thread" : ""));
      const int status = inChild([&] {
        installInterruptCleanup();
        auto mine = AtomicFile::create(scratch_ / "a", 0644);
        Result<AtomicFile> theirs;
        std::thread([&] { theirs = AtomicFile::create(scratch_ / "b", 0644); }).join();
        if (!mine.ok() || !theirs.ok() || names().size() != 2) return 2;
        if (toHelper) {
          std::thread([sig] {
            ::pthread_kill(::pthread_self(), sig);
            ::pause();  // the main thread ends the process
          }).join();
        } else {
          ::raise(sig);
        }
        return 3;
      });
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      EXPECT_EQ(names(), std::vector<std::string>{});
    }
  }
}

TEST_F(RegistryTest, AnIgnoredSignalStaysIgnoredAndNothingIsCreatedOnceClosed) {
  const int ignored = inChild([&] {
    ::signal(SIGHUP, SIG_IGN);
    installInterruptCleanup();
    auto f = AtomicFile::create(scratch_ / "a", 0644);
    ::raise(SIGHUP);
    return f.ok() && names().size() == 1 ? 0 : 2;
  });
  EXPECT_TRUE(WIFEXITED(ignored) && WEXITSTATUS(ignored) == 0) << ignored;

  // What a helper thread creates after the handler walked the table is
  // removed by its creator.
  const int closed = inChild([&] {
    closeTemporaryRegistry();
    auto f = AtomicFile::create(scratch_ / "a", 0644);
    return !f.ok() && f.err.sysErrno() == EINTR && names().empty() ? 0 : 2;
  });
  EXPECT_TRUE(WIFEXITED(closed) && WEXITSTATUS(closed) == 0) << closed;
}

}  // namespace
