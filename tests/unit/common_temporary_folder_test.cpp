// A folder filled under a temporary name and renamed into place: what it
// replaces, what it refuses, and what a signal leaves of it (nothing).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/temporary_folder.h"
#include "test_support.h"

using namespace vlkr;

namespace {

class TemporaryFolderTest : public ::testing::Test {
 protected:
  // Relies on listDir giving names in byte order, so the expected lists are written sorted. Names
  // starting with a dot are included, which is why a list without them proves that no .vlkr-tmp-
  // folder is left.
  std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> n;
    for (const auto& e : listDir(dir).value) n.push_back(e.name);
    return n;
  }
  // A tree below the folder open as dir: more names in one folder than one
  // read of the folder returns, and folders several levels down.
  void fill(int dir) {
    ASSERT_EQ(::mkdirat(dir, "a", 0755), 0);
    for (int i = 0; i < 300; ++i) {
      const std::string name = "a/file-with-a-longish-name-" + std::to_string(i);
      // O_EXCL makes a name that already exists fail instead of being reused. The descriptor lives
      // for one round, so the 300 files are never open together.
      FileDescriptor f(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
      ASSERT_TRUE(f.valid());
    }
    // As deep as an unpack goes: every level the tool writes, and one more.
    std::string deep = "a";
    // Each round adds one level: a/d, then a/d/d, and so on. With a itself that makes
    // kMaxTreeDepth + 1 nested folders.
    for (size_t i = 0; i < kMaxTreeDepth; ++i) {
      deep += "/d";
      ASSERT_EQ(::mkdirat(dir, deep.c_str(), 0755), 0);
    }
  }

  vlkr_test::ScratchDir scratch_{"vlkr-tmpfolder"};
  FileDescriptor dir_{::open(scratch_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
};

TEST_F(TemporaryFolderTest, ReplacesAnEarlierFolderAndRemovesIt) {
  vlkr_test::makeDir(scratch_ / "final");
  vlkr_test::writeFile(scratch_ / "final/old", "old");
  auto f = TemporaryFolder::create(dir_.get(), scratch_.path());
  ASSERT_OK(f);
  EXPECT_TRUE(f.value.path().starts_with(scratch_ / ".vlkr-tmp-")) << f.value.path();
  fill(f.value.fd());
  // The earlier folder held "old" and the new one holds only "a". A single "final" afterwards
  // shows that both the temporary name and the earlier folder are gone.
  ASSERT_OK(f.value.replace("final"));
  EXPECT_EQ(names(scratch_.path()), std::vector<std::string>{"final"});
  // Still open on the folder, now in its place.
  struct stat byFd, byName;
  // The descriptor dates from before the rename. Equal inode numbers for "a" through it and
  // through the final path show that both lead to the same folder.
  ASSERT_EQ(::fstatat(f.value.fd(), "a", &byFd, 0), 0);
  ASSERT_EQ(::stat((scratch_ / "final/a").c_str(), &byName), 0);
  EXPECT_EQ(byFd.st_ino, byName.st_ino);
  EXPECT_EQ(names(scratch_ / "final"), std::vector<std::string>{"a"});
  struct stat st;
  ASSERT_EQ(::stat((scratch_ / "final").c_str(), &st), 0);
  // The final folder must have 0755 less the umask, for example 0750 under 027. A process can read
  // its umask only by setting it, so the lambda sets 0 and puts the old value straight back.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>([] {
                                 const mode_t m = ::umask(0);
                                 ::umask(m);
                                 return m;
                               }()));
}

TEST_F(TemporaryFolderTest, DiscardRemovesTheDeepestTreeAnUnpackWrites) {
  auto f = TemporaryFolder::create(dir_.get(), scratch_.path());
  ASSERT_OK(f);
  fill(f.value.fd());
  f.value.discard();
  EXPECT_EQ(names(scratch_.path()), std::vector<std::string>{});
}

TEST_F(TemporaryFolderTest, ALinkOrFileUnderTheFinalNameIsRefusedNotFollowed) {
  vlkr_test::makeDir(scratch_ / "elsewhere");
  ASSERT_EQ(::symlink("elsewhere", (scratch_ / "link").c_str()), 0);
  vlkr_test::writeFile(scratch_ / "file", "f");
  for (const char* name : {"link", "file"}) {
    SCOPED_TRACE(name);
    auto f = TemporaryFolder::create(dir_.get(), scratch_.path());
    ASSERT_OK(f);
    // The link points to a real folder, so a check that followed it would accept it. Link and file
    // must both fail with the same text.
    EXPECT_EQ(f.value.replace(name).text(),
              "refusing to replace " + (scratch_ / name) + ": not a folder");
    f.value.discard();
  }
  EXPECT_EQ(names(scratch_.path()), (std::vector<std::string>{"elsewhere", "file", "link"}));
  // Still empty, so nothing was moved through the link into its target.
  EXPECT_EQ(names(scratch_ / "elsewhere"), std::vector<std::string>{});
}

TEST_F(TemporaryFolderTest, SwapIntoTradesPlacesWithTheEarlierFolder) {
  for (const char* d : {"from", "from/x", "to", "to/x"}) vlkr_test::makeDir(scratch_ / d);
  vlkr_test::writeFile(scratch_ / "from/x/new", "n");
  vlkr_test::writeFile(scratch_ / "to/x/old", "o");
  FileDescriptor from(::open((scratch_ / "from").c_str(), O_RDONLY | O_DIRECTORY));
  FileDescriptor to(::open((scratch_ / "to").c_str(), O_RDONLY | O_DIRECTORY));
  // The descriptors are those of the two parent folders, and "x" names the entry in each. The
  // earlier folder is not deleted but ends up under from.
  ASSERT_OK(swapFolderInto(from.get(), to.get(), "x", scratch_ / "to"));
  EXPECT_EQ(names(scratch_ / "to/x"), std::vector<std::string>{"new"});
  EXPECT_EQ(names(scratch_ / "from/x"), std::vector<std::string>{"old"});
}

// The process ends by the signal, and the half-filled folder goes with it.
TEST_F(TemporaryFolderTest, ASignalRemovesTheWholeTree) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Must come before the folder is created and the signal raised, since the default action
      // would end the process without any cleanup.
      installInterruptCleanup();
      auto f = TemporaryFolder::create(dir_.get(), scratch_.path());
      // _exit skips destructors, so the child does not remove the scratch folder the parent still
      // needs. Codes 2 and 3 are normal exits, so neither can pass for death by the signal.
      if (!f.ok()) ::_exit(2);
      fill(f.value.fd());
      ::raise(sig);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A handler that cleaned up and then called exit would fail here: the parent must see the
    // process killed by that same signal.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(names(scratch_.path()), std::vector<std::string>{});
  }
}

TEST_F(TemporaryFolderTest, StaleFoldersOfAKilledRunGoFilesAndOthersStay) {
  vlkr_test::makeDir(scratch_ / ".vlkr-tmp-0123456789abcdef");
  // The stale folder is not empty, so a plain rmdir would not be enough to remove it.
  vlkr_test::writeFile(scratch_ / ".vlkr-tmp-0123456789abcdef/x", "x");
  vlkr_test::writeFile(scratch_ / ".vlkr-tmp-file", "f");
  vlkr_test::makeDir(scratch_ / "keep");
  removeStaleTemporaryFolders(dir_.get());
  // Removal takes both the prefix and the folder type: .vlkr-tmp-file lacks the second, keep lacks
  // the first.
  EXPECT_EQ(names(scratch_.path()), (std::vector<std::string>{".vlkr-tmp-file", "keep"}));
}

}  // namespace
