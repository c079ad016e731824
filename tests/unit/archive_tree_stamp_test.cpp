// The stamp that tells whether a packed tree is still as it was packed: no
// change inside the tree leaves it as it was, and reading the tree does not
// move it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "archive/tree_stamp.h"
#include "archive/zip_adders.h"
#include "archive_test_support.h"
#include "common/fd.h"

namespace vlkr {
namespace {

using namespace archive_test;

// T: a patch folder with a language folder, two files, an empty folder and
// a link inside it.
std::string plantTree(const ScratchDir& tmp) {
  std::string t = tmp / "T";
  makeDir(t);
  makeDir(t + "/0");
  makeDir(t + "/0/empty");
  writeFile(t + "/0/a.rpm", "aaaa");
  writeFile(t + "/0/b.rpm", sampleData(70000));
  EXPECT_EQ(::symlink("a.rpm", (t + "/0/c.rpm").c_str()), 0);
  return t;
}

std::string stampOf(const std::string& dir) {
  const FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto stamp = stampOpenTree(fd.get(), dir);
  EXPECT_OK(stamp);
  EXPECT_EQ(stamp.value.size(), 32u);
  return stamp.value;
}

// Until the kernel's coarse clock has passed path's change time, so that a
// change now moves it on kernels that stamp files with that clock.
void passTheClockTick(const std::string& path) {
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  struct timespec now {};
  do {
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
  } while (now.tv_sec < st.st_ctim.tv_sec ||
           (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));
}

TEST(TreeStamp, EveryChangeMovesTheStamp) {
  struct Case {
    const char* name;
    std::function<void(const std::string& t, const ScratchDir& tmp)> change;
  };
  const std::vector<Case> cases = {
      {"a file grows", [](const std::string& t, auto&) { writeFile(t + "/0/a.rpm", "aaaaa"); }},
      {"a file rewritten to the same size, its times put back",
       [](const std::string& t, auto&) {
         struct stat st;
         ASSERT_EQ(::stat((t + "/0/a.rpm").c_str(), &st), 0);
         writeFile(t + "/0/a.rpm", "bbbb");
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (t + "/0/a.rpm").c_str(), times, 0), 0);
       }},
      {"a file added deep down",
       [](const std::string& t, auto&) { writeFile(t + "/0/empty/new.rpm", ""); }},
      {"a folder added", [](const std::string& t, auto&) { makeDir(t + "/1"); }},
      {"a file renamed",
       [](const std::string& t, auto&) {
         ASSERT_EQ(::rename((t + "/0/b.rpm").c_str(), (t + "/0/d.rpm").c_str()), 0);
       }},
      {"a file's mode changed",
       [](const std::string& t, auto&) { ASSERT_EQ(::chmod((t + "/0/a.rpm").c_str(), 0600), 0); }},
      {"a link pointed elsewhere",
       [](const std::string& t, auto&) {
         ASSERT_EQ(::unlink((t + "/0/c.rpm").c_str()), 0);
         ASSERT_EQ(::symlink("b.rpm", (t + "/0/c.rpm").c_str()), 0);
       }},
      {"written through a hard link from outside the tree",
       [](const std::string& t, const ScratchDir& tmp) {
         ASSERT_EQ(::link((t + "/0/b.rpm").c_str(), (tmp / "outside").c_str()), 0);
         passTheClockTick(t + "/0/b.rpm");
         const FileDescriptor fd(::open((tmp / "outside").c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_EQ(::pwrite(fd.get(), "x", 1, 0), 1);
       }},
      {"the folder swapped for a copy of itself",
       [](const std::string& t, const ScratchDir& tmp) {
         ASSERT_EQ(::rename(t.c_str(), (tmp / "old").c_str()), 0);
         ASSERT_EQ(runShell("cp -a '" + tmp / "old" + "' '" + t + "'"), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir tmp;
    const std::string t = plantTree(tmp);
    const std::string before = stampOf(t);
    passTheClockTick(t + "/0/a.rpm");
    c.change(t, tmp);
    EXPECT_NE(stampOf(t), before);
  }
}

// Packing reads every file and lists every folder (their access times may
// move): the stamp taken while packing is the stamp of the tree as it stays.
TEST(TreeStamp, PackingTakesTheStampOfTheUnchangedTree) {
  ScratchDir tmp;
  const std::string t = plantTree(tmp);
  const FileDescriptor dir(::open(t.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  TreeStamp packed;
  const FileDescriptor zip(::open((tmp / "t.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666));
  ZipWriter zw(zip.get(), tmp / "t.zip");
  EXPECT_OK(addOpenDirToZip(zw, dir.get(), t, tmp.path(), &packed));
  EXPECT_OK(zw.finish());
  const std::string digest = packed.digest();
  EXPECT_EQ(digest.size(), 32u);
  EXPECT_EQ(digest, stampOf(t));
  EXPECT_EQ(stampOf(t), stampOf(t));
}

}  // namespace
}  // namespace vlkr
