/*
 * Checks on a real file system that ConfinedDir makes folders and files only below the folder it
 * was opened on, even where symbolic links or ".." lead elsewhere. Each test builds a Sandbox,
 * opens a ConfinedDir on its out folder and turns relative texts into places with resolve;
 * makeDirs and createFile then work on such places. A created file is written through its
 * descriptor and gets its name only at commit. Afterwards the tests look at the disk as well as
 * the returned error, since a refusal that had already changed something outside would still be a
 * failure.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/files.h"
#include "common/paths.h"
#include "patch/confined_dir.h"
#include "test_support.h"

using namespace vlkr;
using namespace std::string_literals;
using patch::ConfinedDir;

namespace {

// <base>/out is the confined folder; <base>/outside holds a file that
// planted links point at and that must never change.
struct Sandbox {
  vlkr_test::ScratchDir scratch{"patch_confined_dir_test"};
  std::string base, out, outside, victim;
  // Uses EXPECT because the fatal ASSERT macros return from the function and so cannot be used in
  // a constructor. The outside folder has to exist before the victim is written into it.
  Sandbox() {
    base = scratch.path();
    out = base + "/out";
    outside = base + "/outside";
    victim = outside + "/victim";
    EXPECT_OK(makeDirs(out, 0755));
    EXPECT_OK(makeDirs(outside, 0755));
    EXPECT_OK(writeWholeFile(victim, "keep", 0644));
  }

  // Plants what a case lists below out: "dir/" makes a folder, "file" an
  // ordinary file, and anything else a symbolic link to that target.
  void plant(const std::vector<std::pair<std::string, std::string>>& items) const {
    // Items are made in the order listed, so a folder must come before a link placed inside it.
    // Missing parents of a "dir/" item are made along with it, which lets "PCH-1/0" stand alone.
    for (const auto& [rel, what] : items) {
      const std::string path = out + "/" + rel;
      if (what == "dir/") {
        ASSERT_OK(makeDirs(path, 0755));
      } else if (what == "file") {
        ASSERT_OK(writeWholeFile(path, "plain", 0644));
      } else {
        // The target is an absolute path below base: "outside/victim" points at the real victim
        // file. symlink does not look at its target, so "missing" gives a dangling link.
        ASSERT_EQ(::symlink((base + "/" + what).c_str(), path.c_str()), 0) << path;
      }
    }
  }

  // Only out and the untouched victim beside it.
  void expectOutsideUntouched() const {
    // Requiring exactly two entries catches anything created beside out, whatever its name. The
    // entries are compared by position, which relies on listDir returning them in name order.
    auto top = listDir(base);
    ASSERT_OK(top);
    ASSERT_EQ(top.value.size(), 2u);
    EXPECT_EQ(top.value[0].name, "out");
    EXPECT_EQ(top.value[1].name, "outside");
    auto list = listDir(outside);
    ASSERT_OK(list);
    ASSERT_EQ(list.value.size(), 1u);
    EXPECT_EQ(list.value[0].name, "victim");
    EXPECT_EQ(readWholeFile(victim).value, "keep");
  }
};

bool isDir(const std::string& path) {
  // Uses lstat so that a link to a folder does not pass for a folder.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names in folder that start like a temporary.
std::vector<std::string> temporariesIn(const std::string& folder) {
  // A folder that cannot be listed gives an empty result.
  std::vector<std::string> found;
  auto list = listDir(folder);
  if (!list.ok()) return found;
  for (const auto& e : list.value)
    if (e.name.rfind(kTemporaryPrefix, 0) == 0) found.push_back(e.name);
  return found;
}

}  // namespace

// The error names the first part of the path that is in the way, not the whole path asked for:
// with PCH-1 planted as a link, asking for "PCH-1/0" reports /out/PCH-1.
TEST(ConfinedDirTest, MakeDirsNeverFollowsALink) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> planted;
    const char* folder;
    const char* wantErr;  // "" for success; else the error text after "<base>"
  } cases[] = {
      {"new folders", {}, "PCH-1/0", ""},
      {"existing folders", {{"PCH-1", "dir/"}, {"PCH-1/0", "dir/"}}, "PCH-1/0", ""},
      {"link as patch folder",
       {{"PCH-1", "outside"}},
       "PCH-1/0",
       "/out/PCH-1: is a symbolic link, not followed"},
      {"link as language folder",
       {{"PCH-1", "dir/"}, {"PCH-1/0", "outside"}},
       "PCH-1/0",
       "/out/PCH-1/0: is a symbolic link, not followed"},
      {"dangling link",
       {{"PCH-1", "missing"}},
       "PCH-1/0",
       "/out/PCH-1: is a symbolic link, not followed"},
      {"ordinary file in the way", {{"PCH-1", "file"}}, "PCH-1/0", "/out/PCH-1: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.plant(c.planted);
    auto dir = ConfinedDir::open(vlkr_test::holdFolder(box.out).folder);
    ASSERT_OK(dir);
    auto folder = dir.value.resolve({c.folder});
    ASSERT_OK(folder);
    const Error err = dir.value.makeDirs(folder.value, 0755);
    if (*c.wantErr == '\0') {
      EXPECT_OK(err);
      EXPECT_TRUE(isDir(box.out + "/" + c.folder));
    } else {
      EXPECT_EQ(err.text(), "open " + box.base + c.wantErr);
    }
    struct stat st;
    // Checked in every row: making folders through the dangling link would have created its
    // target, <base>/missing.
    EXPECT_NE(::lstat((box.base + "/missing").c_str(), &st), 0) << "dangling link target made";
  }
}

// In the sibling row only PCH-1/1 exists, yet "PCH-1/0/../1/x.rpm" must succeed. The ".."
// therefore has to be folded in the text before any folder is opened, as PCH-1/0 would not be
// found.
TEST(ConfinedDirTest, CreateFileNeverFollowsALink) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> planted;
    const char* file;
    const char* wantErr;  // "" for success; else the error text after "<base>"
  } cases[] = {
      {"new file", {{"PCH-1/0", "dir/"}}, "PCH-1/0/x.rpm", ""},
      {"ordinary file replaced",
       {{"PCH-1/0", "dir/"}, {"PCH-1/0/x.rpm", "file"}},
       "PCH-1/0/x.rpm",
       ""},
      {"into a sibling folder", {{"PCH-1/1", "dir/"}}, "PCH-1/0/../1/x.rpm", ""},
      {"link as file",
       {{"PCH-1/0", "dir/"}, {"PCH-1/0/x.rpm", "outside/victim"}},
       "PCH-1/0/x.rpm",
       "/out/PCH-1/0/x.rpm: is a symbolic link, not followed"},
      {"dangling link as file",
       {{"PCH-1/0", "dir/"}, {"PCH-1/0/x.rpm", "missing"}},
       "PCH-1/0/x.rpm",
       "/out/PCH-1/0/x.rpm: is a symbolic link, not followed"},
      {"folder under the name", {{"PCH-1/0", "dir/"}}, "PCH-1/0", "/out/PCH-1/0: Is a directory"},
      {"link as language folder",
       {{"PCH-1", "dir/"}, {"PCH-1/0", "outside"}},
       "PCH-1/0/victim",
       "/out/PCH-1/0: is a symbolic link, not followed"},
      {"link as patch folder",
       {{"PCH-1", "outside"}},
       "PCH-1/victim",
       "/out/PCH-1: is a symbolic link, not followed"},
      {"missing folder", {}, "PCH-1/0/x.rpm", "/out/PCH-1: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.plant(c.planted);
    auto dir = ConfinedDir::open(vlkr_test::holdFolder(box.out).folder);
    ASSERT_OK(dir);
    auto place = dir.value.resolve({c.file});
    ASSERT_OK(place);
    // Fixes the mask so that the expected mode does not depend on who runs the test: 0666 without
    // the bits of 022 is 0644.
    const vlkr_test::UmaskScope mask(022);
    auto file = dir.value.createFile(place.value, 0666);
    if (*c.wantErr == '\0') {
      ASSERT_OK(file);
      ASSERT_EQ(::write(file.value.file.fd(), "new", 3), 3);
      ASSERT_OK(file.value.file.commit());
      // Folded here too, because the system would look up the missing PCH-1/0 if given the path as
      // written.
      const std::string path = cleanPath(box.out + "/" + c.file);
      struct stat st;
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(readWholeFile(path).value, "new");
    } else {
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.err.text(), "open " + box.base + c.wantErr);
    }
    // The file object is still alive at this point, so after a commit the temporary must already
    // be gone and not merely be removed later with the object.
    EXPECT_TRUE(temporariesIn(box.out).empty());
    box.expectOutsideUntouched();
  }
}

// A file being written lies in the confined folder itself, never in the
// folder it is for (which may be packed meanwhile); until commit the name
// keeps what it had, and a file never committed leaves nothing.
TEST(ConfinedDirTest, FileTakesItsNameOnlyWhenCommitted) {
  Sandbox box;
  box.plant({{"PCH-1/0", "dir/"}, {"PCH-1/0/old.rpm", "file"}});
  auto dir = ConfinedDir::open(vlkr_test::holdFolder(box.out).folder);
  ASSERT_OK(dir);
  // The first name already has a file with other contents, the second has none; giving up the
  // write must leave both as they were.
  for (const char* name : {"old.rpm", "new.rpm"}) {
    SCOPED_TRACE(name);
    auto place = dir.value.resolve({"PCH-1", "0", name});
    ASSERT_OK(place);
    {
      // The inner block ends the file's life without a commit, and that alone has to remove the
      // temporary seen in the out folder.
      auto file = dir.value.createFile(place.value, 0666);
      ASSERT_OK(file);
      ASSERT_EQ(::write(file.value.file.fd(), "partial", 7), 7);
      EXPECT_EQ(temporariesIn(box.out).size(), 1u);
      EXPECT_TRUE(temporariesIn(box.out + "/PCH-1/0").empty());
    }
    EXPECT_TRUE(temporariesIn(box.out).empty());
    auto left = listDir(box.out + "/PCH-1/0");
    ASSERT_OK(left);
    ASSERT_EQ(left.value.size(), 1u);
    EXPECT_EQ(left.value[0].name, "old.rpm");
    EXPECT_EQ(readWholeFile(box.out + "/PCH-1/0/old.rpm").value, "plain");
  }
}

// The folder is opened with a trailing slash, which path() must not show. Refusals print the
// folded path, so "x/../.." appears as the base folder. A NUL is shown as \x00 with the text
// behind it intact; the s suffix on those literals is needed, since a plain literal would end at
// its first NUL and leave just "..".
TEST(ConfinedDirTest, PlacesNotStrictlyBelowOrWithANulAreRefused) {
  Sandbox box;
  auto dir = ConfinedDir::open(vlkr_test::holdFolder(box.out + "/").folder);
  ASSERT_OK(dir);
  EXPECT_EQ(dir.value.path(), box.out);
  const std::string refused = "refusing path outside the output directory: ";
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", box.out},
      {".", box.out},
      {"..", box.base},
      {"../outside/victim", box.victim},
      {"x/../..", box.base},
      {"..\0/outside/victim"s, box.out + "/..\\x00/outside/victim"},
      {"..\0/..\0/escaped"s, box.out + "/..\\x00/..\\x00/escaped"},
  };
  for (const auto& c : cases) {
    auto place = dir.value.resolve({c.text});
    ASSERT_FALSE(place.ok()) << c.shown;
    EXPECT_EQ(place.err.text(), refused + c.shown);
  }
  // No place at all is the folder itself, which is never a file.
  auto none = dir.value.createFile(patch::BelowPath(), 0666);
  EXPECT_EQ(none.err.text(), "open " + box.out + ": Is a directory");
  box.expectOutsideUntouched();
}
