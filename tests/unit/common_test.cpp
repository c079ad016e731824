#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"

using namespace vlkr;

TEST(ErrorTest, WrappingJoinsMessagesAndKeepsTheSystemCause) {
  Error sys = Error::fromErrno(ENOENT, "open", "/x");
  Error outer = Error::wrap("failed to add /d to archive", Error::wrap("failed to open /x", sys));
  EXPECT_EQ(outer.text(), "failed to add /d to archive: failed to open /x: open /x: " +
                              std::string(strerror(ENOENT)));
  EXPECT_TRUE(outer.isNotFound());
  EXPECT_FALSE(Error::wrap("x", Error::fromErrno(EACCES, "open", "/x")).isNotFound());
  EXPECT_FALSE(Error::make("no such file or directory").isNotFound());
  EXPECT_TRUE(Error().ok());
  EXPECT_EQ(outer.cause().message(), "failed to open /x");
}

TEST(TextTest, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  struct Case { std::string in, want; } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\u00a0\u3000x\u2028\u0085", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"\xff x \xfe", "\xff x \xfe"},
      {" \xff ", "\xff"},
      {"", ""},
      {" \u2003 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(TextTest, PaddingCountsCodePointsAndCutsCountBytes) {
  EXPECT_EQ(padRight("ab", 4), "ab  ");
  EXPECT_EQ(padRight("\u00e9\u00e9", 4), "\u00e9\u00e9  ");
  EXPECT_EQ(padRight("\xff\xfe", 3), "\xff\xfe ");  // invalid bytes count one each
  EXPECT_EQ(padRight("abcdef", 3), "abcdef");
  EXPECT_EQ(cutBytes(std::string(48, 'a'), 48, ".."), std::string(48, 'a'));
  EXPECT_EQ(cutBytes(std::string(49, 'a'), 48, ".."), std::string(48, 'a') + "..");
  EXPECT_EQ(cutBytes("\u00e9\u00e9", 3, "..."), "\u00e9\xc3...");
}

TEST(TextTest, ShortestNumberText) {
  struct Case { double v; const char* want; } cases[] = {
      {42, "42"}, {-7, "-7"}, {0.5, "0.5"}, {0.0001, "0.0001"}, {999999, "999999"},
      {1e6, "1e+06"}, {1.5e6, "1.5e+06"}, {0.00001, "1e-05"}, {1e100, "1e+100"},
      {0, "0"}, {123456.5, "123456.5"}, {1.25e-7, "1.25e-07"}, {0.1 + 0.2, "0.30000000000000004"},
      {-1234567, "-1.234567e+06"}, {1e21, "1e+21"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatShortest(c.v), c.want) << c.v;
}

TEST(TextTest, ParseInt64) {
  int64_t v = 0;
  EXPECT_TRUE(parseInt64("+003", &v));
  EXPECT_EQ(v, 3);
  EXPECT_TRUE(parseInt64("-9223372036854775808", &v));
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_FALSE(parseInt64("9223372036854775808", &v));
  for (const char* bad : {"", "+", "-", " 1", "1 ", "1.0", "0x1", "1e3"})
    EXPECT_FALSE(parseInt64(bad, &v)) << bad;
}

TEST(PathsTest, CleanJoinRelative) {
  struct Case { const char* in; const char* want; } clean[] = {
      {"", "."}, {"/", "/"}, {"a//b/./c/", "a/b/c"}, {"/../a", "/a"}, {"a/../..", ".."},
      {"/x/y/../../..", "/"},
  };
  for (const auto& c : clean) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("/out", "/etc", "1"), "/out/etc/1");
  EXPECT_EQ(joinPath("/out", "", "1"), "/out/1");
  EXPECT_EQ(joinPath("/out", "..", "x"), "/x");
  EXPECT_EQ(relativePath("/var/cache/dnf", "/var/cache/dnf/a/b").value, "a/b");
  EXPECT_EQ(relativePath("/out", "/out").value, ".");
  EXPECT_EQ(relativePath("/out", "/x").value, "../x");
  EXPECT_FALSE(relativePath("/out", "x").ok());
  EXPECT_EQ(baseName("/a/b/"), "b");
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vlkr-common-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { removeTree(dir_); }
  std::string dir_;
};

TEST_F(TempDir, WriteWholeFileKeepsBitsOfAnExistingFile) {
  const std::string p = dir_ + "/f";
  const mode_t old = umask(022);
  ASSERT_TRUE(writeWholeFile(p, "one", 0644).ok());
  struct stat st;
  stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  chmod(p.c_str(), 0600);
  ASSERT_TRUE(writeWholeFile(p, "two!", 0644).ok());
  stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readWholeFile(p).value, "two!");
  umask(old);
  EXPECT_TRUE(readWholeFile(dir_ + "/missing").err.isNotFound());
  EXPECT_FALSE(readWholeFile(dir_).ok());
  EXPECT_FALSE(readWholeFile(dir_).err.isNotFound());
}

TEST_F(TempDir, ListDirSortsByBytesAndTypesEntriesByThemselves) {
  mkdir((dir_ + "/b").c_str(), 0755);
  writeWholeFile(dir_ + "/B", "", 0644);
  writeWholeFile(dir_ + "/a", "", 0644);
  symlink("b", (dir_ + "/link").c_str());
  auto r = listDir(dir_);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value.size(), 4u);
  EXPECT_EQ(r.value[0].name, "B");
  EXPECT_EQ(r.value[1].name, "a");
  EXPECT_EQ(r.value[2].type, EntryType::Dir);
  EXPECT_EQ(r.value[3].type, EntryType::Symlink);
  EXPECT_TRUE(makeDirs(dir_ + "/x/y/z", 0755).ok());
  EXPECT_FALSE(makeDirs(dir_ + "/a/sub", 0755).ok());
  EXPECT_TRUE(removeTree(dir_ + "/x").ok());
  EXPECT_TRUE(removeTree(dir_ + "/x").ok());
}

TEST_F(TempDir, ListDirSkipsAnEntryThatVanishesWhileListing) {
  // Another process (dnf, a user) may remove an entry between the listing and
  // its lstat; that entry is simply left out, the listing does not fail. The
  // folder holds only the churning entry, so it is the last one listed.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    const std::string p = dir_ + "/z";
    while (!stop) {
      const int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd >= 0) close(fd);
      unlink(p.c_str());
    }
  });
  std::string failure;
  for (int i = 0; i < 20000 && failure.empty(); ++i) {
    auto r = listDir(dir_);
    if (!r.ok()) failure = r.err.text();
  }
  stop = true;
  churn.join();
  EXPECT_EQ(failure, "");
}
