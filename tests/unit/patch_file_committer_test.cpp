#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "patch/confined_dir.h"
#include "patch/file_committer.h"
#include "test_support.h"

using namespace vlkr;
using patch::ConfinedDir;
using patch::FileCommitter;

namespace {

// A folder to commit files into, and a committer with one thread.
struct Committing {
  vlkr_test::ScratchDir scratch{"patch_file_committer_test"};
  ConfinedDir dir;
  FileCommitter committer{1};
  Committing() {
    auto opened = ConfinedDir::open(vlkr_test::holdFolder(scratch.path()).folder);
    EXPECT_OK(opened);
    dir = std::move(opened.value);
  }

  void add(size_t id, const std::string& name) {
    auto place = dir.resolve({name});
    ASSERT_OK(place);
    auto file = dir.createFile(place.value, 0644);
    ASSERT_OK(file);
    ASSERT_EQ(::write(file.value.file.fd(), name.data(), name.size()),
              static_cast<ssize_t>(name.size()));
    committer.add(id, std::move(file.value));
  }

  // The outcomes, waiting on the wake-up descriptor where there is one and
  // in short steps otherwise, as the download run does; at most 10 s.
  std::vector<FileCommitter::Done> waitFor(size_t n) {
    std::vector<FileCommitter::Done> done;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{committer.wakeFd(), POLLIN, 0};
      if (p.fd >= 0) {
        EXPECT_GE(::poll(&p, 1, 10000), 0);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      for (auto& d : committer.takeDone()) done.push_back(std::move(d));
    }
    return done;
  }

  bool wakeReadable() const {
    pollfd p{committer.wakeFd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }
};

}  // namespace

// The counter at its highest, the worker's wake-up write fails with EAGAIN:
// the descriptor is readable already, the outcome is announced all the same,
// and taking it empties the counter.
TEST(FileCommitterTest, AFullWakeUpCounterLosesNoOutcome) {
  Committing c;
  ASSERT_GE(c.committer.wakeFd(), 0);
  const uint64_t highest = 0xfffffffffffffffe;
  ASSERT_EQ(::write(c.committer.wakeFd(), &highest, sizeof highest),
            static_cast<ssize_t>(sizeof highest));
  c.add(7, "a");
  const auto done = c.waitFor(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, 7u);
  EXPECT_OK(done[0].err);
  EXPECT_EQ(readWholeFile(c.scratch / "a").value, "a");
  EXPECT_GE(c.committer.wakeFd(), 0) << "a full counter is no failure";
  EXPECT_FALSE(c.wakeReadable());
}

// A wake-up descriptor that fails is given up: here /dev/null, read-only,
// takes its place behind the committer's back, always readable and refusing
// the wake-up write. wakeFd() turns -1, so the caller waits in its own steps
// instead of spinning on it, and every outcome still comes through.
TEST(FileCommitterTest, AFailingWakeUpDescriptorIsGivenUp) {
  Committing c;
  const int wake = c.committer.wakeFd();
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  ASSERT_EQ(::dup2(devNull, wake), wake);
  ASSERT_EQ(::close(devNull), 0);
  c.add(1, "a");
  c.add(2, "b");
  const auto done = c.waitFor(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(c.committer.wakeFd(), -1);
  for (const auto& d : done) EXPECT_OK(d.err);
  EXPECT_EQ(readWholeFile(c.scratch / "b").value, "b");
}
