#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/paths.h"
#include "patch/confined_dir.h"

using namespace vlkr;
using patch::ConfinedDir;

namespace {

// <base>/out is the confined folder; <base>/outside holds a file that
// planted links point at and that must never change.
struct Sandbox {
  std::string base, out, outside, victim;
  Sandbox() {
    char tmpl[] = "/tmp/patch_confined_dir_test.XXXXXX";
    base = ::mkdtemp(tmpl);
    out = base + "/out";
    outside = base + "/outside";
    victim = outside + "/victim";
    EXPECT_TRUE(makeDirs(out, 0755).ok());
    EXPECT_TRUE(makeDirs(outside, 0755).ok());
    EXPECT_TRUE(writeWholeFile(victim, "keep", 0644).ok());
  }
  ~Sandbox() { removeTree(base); }

  // Plants what a case lists below out: "dir/" makes a folder, "file" an
  // ordinary file, and anything else a symbolic link to that target.
  void plant(const std::vector<std::pair<std::string, std::string>>& items) {
    for (const auto& [rel, what] : items) {
      const std::string path = out + "/" + rel;
      if (what == "dir/") {
        ASSERT_TRUE(makeDirs(path, 0755).ok());
      } else if (what == "file") {
        ASSERT_TRUE(writeWholeFile(path, "plain", 0644).ok());
      } else {
        ASSERT_EQ(::symlink((base + "/" + what).c_str(), path.c_str()), 0) << path;
      }
    }
  }

  // The folder links point at: still only the untouched victim.
  void expectOutsideUntouched() const {
    auto list = listDir(outside);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list.value.size(), 1u);
    EXPECT_EQ(list.value[0].name, "victim");
    auto content = readWholeFile(victim);
    EXPECT_EQ(content.value, "keep");
    struct stat st;
    EXPECT_NE(::lstat((base + "/missing").c_str(), &st), 0) << "dangling link target was created";
  }
};

bool isDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct UmaskScope {
  mode_t old;
  explicit UmaskScope(mode_t m) : old(::umask(m)) {}
  ~UmaskScope() { ::umask(old); }
};

}  // namespace

TEST(ConfinedDirTest, MakeDirsNeverFollowsALink) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> planted;
    const char* folder;   // below out, or "/..." for an absolute path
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
    auto dir = ConfinedDir::open(box.out);
    ASSERT_TRUE(dir.ok()) << dir.err.text();
    const Error err = dir.value.makeDirs(box.out + "/" + c.folder, 0755);
    if (*c.wantErr == '\0') {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_TRUE(isDir(box.out + "/" + c.folder));
    } else {
      EXPECT_EQ(err.text(), "open " + box.base + c.wantErr);
    }
    box.expectOutsideUntouched();
  }
}

TEST(ConfinedDirTest, OpenFileNeverFollowsALink) {
  constexpr int kCreate = O_RDWR | O_CREAT | O_TRUNC;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> planted;
    const char* file;
    const char* wantErr;  // "" for success; else the error text after "<base>"
  } cases[] = {
      {"new file", {{"PCH-1/0", "dir/"}}, "PCH-1/0/x.rpm", ""},
      {"into a sibling folder", {{"PCH-1/1", "dir/"}}, "PCH-1/0/../1/x.rpm", ""},
      {"link as file",
       {{"PCH-1/0", "dir/"}, {"PCH-1/0/x.rpm", "outside/victim"}},
       "PCH-1/0/x.rpm",
       "/out/PCH-1/0/x.rpm: is a symbolic link, not followed"},
      {"dangling link as file",
       {{"PCH-1/0", "dir/"}, {"PCH-1/0/x.rpm", "missing"}},
       "PCH-1/0/x.rpm",
       "/out/PCH-1/0/x.rpm: is a symbolic link, not followed"},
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
    auto dir = ConfinedDir::open(box.out);
    ASSERT_TRUE(dir.ok()) << dir.err.text();
    UmaskScope mask(022);
    auto file = dir.value.openFile(box.out + "/" + c.file, kCreate, 0666);
    if (*c.wantErr == '\0') {
      ASSERT_TRUE(file.ok()) << file.err.text();
      ASSERT_EQ(::write(file.value.get(), "new", 3), 3);
      struct stat st;
      ASSERT_EQ(::fstat(file.value.get(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(readWholeFile(cleanPath(box.out + "/" + c.file)).value, "new");
    } else {
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.err.text(), "open " + box.base + c.wantErr);
    }
    box.expectOutsideUntouched();
  }
}

TEST(ConfinedDirTest, PathsNotStrictlyBelowAreRefused) {
  Sandbox box;
  auto dir = ConfinedDir::open(box.out + "/");
  ASSERT_TRUE(dir.ok()) << dir.err.text();
  EXPECT_EQ(dir.value.path(), box.out);
  for (const std::string& path : {box.out, box.outside + "/x", box.out + "/../outside/victim",
                                  box.out + "x/y", std::string("relative/path")}) {
    SCOPED_TRACE(path);
    const Error made = dir.value.makeDirs(path, 0755);
    EXPECT_EQ(made.text(), "path outside " + box.out + ": " + path);
    auto opened = dir.value.openFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
    EXPECT_EQ(opened.err.text(), "path outside " + box.out + ": " + path);
  }
  box.expectOutsideUntouched();
  EXPECT_FALSE(isDir(box.out + "x"));

  const std::string notADir = box.victim;
  auto failed = ConfinedDir::open(notADir);
  EXPECT_EQ(failed.err.text(), "open " + notADir + ": Not a directory");
}
