#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/folder_lock.h"
#include "common/paths.h"
#include "common/text.h"
#include "test_support.h"

using namespace vlkr;

TEST(ErrorTest, WrappingJoinsMessagesAndKeepsTheSystemCause) {
  Error sys = Error::fromErrno(ENOENT, "open", "/x");
  Error outer = Error::wrap("failed to add /d to archive", Error::wrap("failed to open /x", sys));
  EXPECT_EQ(outer.text(), "failed to add /d to archive: failed to open /x: open /x: " +
                              std::string(strerror(ENOENT)));
  EXPECT_TRUE(outer.isNotFound());
  EXPECT_FALSE(Error::wrap("x", Error::fromErrno(EACCES, "open", "/x")).isNotFound());
  EXPECT_FALSE(Error::make("no such file or directory").isNotFound());
  EXPECT_OK(Error());
  EXPECT_EQ(outer.cause().message(), "failed to open /x");
}

// Out of descriptors for real, under a soft limit below the hard one: the
// error names both, as the process has them when the open fails.
TEST(ErrorTest, OutOfDescriptorsNamesTheLimit) {
  const std::string text = vlkr_test::runInChild(
      [] {
        const struct rlimit lim = {24, 48};
        return ::setrlimit(RLIMIT_NOFILE, &lim) == 0 ? std::string() : "setrlimit failed";
      },
      [] {
        std::vector<FileDescriptor> held;
        for (;;) {
          FileDescriptor fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
          if (!fd.valid()) return Error::fromErrno(errno, "open", "/dev/null").text();
          held.push_back(std::move(fd));
        }
      });
  EXPECT_EQ(text,
            "open /dev/null: Too many open files (limit: 24 open files, hard limit 48; "
            "see ulimit -n)");
}

TEST(TextTest, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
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

TEST(TextTest, VisibleTextShowsControlsInvisiblesAndInvalidUtf8AsHex) {
  struct Case {
    std::string in, shown;
  } cases[] = {
      {"plain ASCII, 100% [ok] \\ back", "plain ASCII, 100% [ok] \\ back"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},
      {"title\x1b]0;owned\x07", "title\\x1b]0;owned\\x07"},
      {"a\rb\nc\td", "a\\x0db\\x0ac\\x09d"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\xc2\\x9b2J"},                   // C1 CSI, UTF-8 encoded
      {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},  // U+00A0 is printable
      {"raw\x9b"
       "c1",
       "raw\\x9bc1"},                             // a lone C1 byte is invalid UTF-8
      {"cut\xe2\x82", "cut\\xe2\\x82"},           // truncated sequence
      {"over\xc0\xaf", "over\\xc0\\xaf"},         // overlong
      {"sur\xed\xa0\x80", "sur\\xed\\xa0\\x80"},  // surrogate
      // Bidirectional controls would show the rest of the line reversed.
      {"a.rpm\u202e (MD5", "a.rpm\\xe2\\x80\\xae (MD5"},         // U+202E, the override
      {"x\u202ay\u202dz", "x\\xe2\\x80\\xaay\\xe2\\x80\\xadz"},  // U+202A..U+202D, both ends
      {"i\u2066s\u2069", "i\\xe2\\x81\\xa6s\\xe2\\x81\\xa9"},    // the isolates, both ends
      {"m\u200e\u200f\u061c", "m\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"},  // the marks
      // Zero-width characters make two names look alike.
      {"PCH\u200b-1\u200c\u200d", "PCH\\xe2\\x80\\x8b-1\\xe2\\x80\\x8c\\xe2\\x80\\x8d"},
      {"\ufeffbom\u2060", "\\xef\\xbb\\xbfbom\\xe2\\x81\\xa0"},
      // Their neighbours, and text written right to left, are printable.
      {"\u200a\u2010\u202f\ufefe\u061b", "\u200a\u2010\u202f\ufefe\u061b"},
      {"\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627",
       "\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627"},
  };
  for (const auto& c : cases) EXPECT_EQ(vlkr::visibleText(c.in), c.shown) << c.in;
}

// What another program prints for us: controls shown, all else kept.
TEST(TextTest, ControlsShownKeepsAllButControls) {
  struct Case {
    std::string in, shown;
  } cases[] = {
      {"Evil\x1b]0;owned\x07\x1b[2J", "Evil\\x1b]0;owned\\x07\\x1b[2J"},
      {"t\tn\nr\rdel\x7f", "t\\x09n\\x0ar\\x0ddel\\x7f"},
      {"c1\xc2\x9b lone\x9b\x80", "c1\\xc2\\x9b lone\\x9b\\x80"},
      {"caf\xc3\xa9 \u202e latin1\xe9 \xff", "caf\xc3\xa9 \u202e latin1\xe9 \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(vlkr::controlsShown(c.in), c.shown) << c.in;
}

TEST(TextTest, ShortestNumberText) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {42, "42"},
      {-7, "-7"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1.5e6, "1.5e+06"},
      {0.00001, "1e-05"},
      {1e100, "1e+100"},
      {0, "0"},
      {123456.5, "123456.5"},
      {1.25e-7, "1.25e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-1234567, "-1.234567e+06"},
      {1e21, "1e+21"},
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
  struct Case {
    const char* in;
    const char* want;
  } clean[] = {
      {"", "."},       {"/", "/"},        {"a//b/./c/", "a/b/c"},
      {"/../a", "/a"}, {"a/../..", ".."}, {"/x/y/../../..", "/"},
  };
  for (const auto& c : clean) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("/out", "/etc", "1"), "/out/etc/1");
  EXPECT_EQ(joinPath("/out", "", "1"), "/out/1");
  EXPECT_EQ(joinPath("/out", "..", "x"), "/x");
  EXPECT_EQ(relativePath("/var/cache/dnf", "/var/cache/dnf/a/b").value, "a/b");
  EXPECT_EQ(relativePath("/out", "/out").value, ".");
  EXPECT_EQ(relativePath("/out", "/x").value, "../x");
  EXPECT_EQ(vlkr_test::errorOf(relativePath("/out", "x")).text(),
            "Rel: can't make x relative to /out");
  EXPECT_EQ(baseName("/a/b/"), "b");
}

// Each test in a scratch folder of its own.
class FilesTest : public ::testing::Test {
 protected:
  vlkr_test::ScratchDir scratch_{"vlkr-common"};
  const std::string dir_ = scratch_.path();
};

TEST_F(FilesTest, WriteWholeFileKeepsBitsOfAnExistingFile) {
  const std::string p = dir_ + "/f";
  const vlkr_test::UmaskScope mask(022);
  ASSERT_OK(writeWholeFile(p, "one", 0644));
  struct stat st;
  stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  chmod(p.c_str(), 0600);
  ASSERT_OK(writeWholeFile(p, "two!", 0644));
  stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readWholeFile(p).value, "two!");
  EXPECT_TRUE(readWholeFile(dir_ + "/missing").err.isNotFound());
  EXPECT_EQ(readWholeFile(dir_).err.text(), "read " + dir_ + ": Is a directory");
  EXPECT_FALSE(readWholeFile(dir_).err.isNotFound());
}

TEST_F(FilesTest, ListDirSortsByBytesAndTypesEntriesByThemselves) {
  ASSERT_EQ(mkdir((dir_ + "/b").c_str(), 0755), 0);
  ASSERT_OK(writeWholeFile(dir_ + "/B", "", 0644));
  ASSERT_OK(writeWholeFile(dir_ + "/a", "", 0644));
  ASSERT_EQ(symlink("b", (dir_ + "/link").c_str()), 0);
  auto r = listDir(dir_);
  ASSERT_OK(r);
  ASSERT_EQ(r.value.size(), 4u);
  EXPECT_EQ(r.value[0].name, "B");
  EXPECT_EQ(r.value[1].name, "a");
  EXPECT_EQ(r.value[2].type, EntryType::Dir);
  EXPECT_EQ(r.value[3].type, EntryType::Symlink);
  EXPECT_OK(makeDirs(dir_ + "/x/y/z", 0755));
  EXPECT_EQ(makeDirs(dir_ + "/a/sub", 0755).text(), "mkdir " + dir_ + "/a: Not a directory");
  EXPECT_OK(removeTree(dir_ + "/x"));
  EXPECT_OK(removeTree(dir_ + "/x"));
}

TEST_F(FilesTest, ListDirSkipsAnEntryThatVanishesWhileListing) {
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

// Whole-or-nothing writes: what had the final name survives every failure,
// a link there is replaced rather than followed, and nothing temporary stays.
class AtomicFileTest : public FilesTest {
 protected:
  std::vector<std::string> names() {
    std::vector<std::string> n;
    for (const auto& e : listDir(dir_).value) n.push_back(e.name);
    return n;
  }
  mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

TEST_F(AtomicFileTest, ReplacesWholeKeepingTheOldBitsAndNewFilesGetTheModeLessUmask) {
  const vlkr_test::UmaskScope mask(027);
  const std::string p = dir_ + "/f";
  ASSERT_OK(writeFileAtomically(p, "one", 0666));
  EXPECT_EQ(modeOf(p), 0640u);
  ASSERT_EQ(chmod(p.c_str(), 0604), 0);
  ASSERT_OK(writeFileAtomically(p, "two!", 0666));
  EXPECT_EQ(modeOf(p), 0604u);
  EXPECT_EQ(readWholeFile(p).value, "two!");
  EXPECT_EQ(names(), std::vector<std::string>{"f"});
}

// As install(1) does: the bits go on without set-user-ID, set-group-ID and
// sticky, which were granted to the old content. Root also hands on the
// owner, where a set-id bit would matter most; an ordinary user replaces a
// file of their own.
TEST_F(AtomicFileTest, AReplacedFileKeepsItsBitsWithoutSetIdOrSticky) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* what;
    uid_t owner;
    bool byOwner;  // written by a child running as the owner
  };
  const Case cases[] = {{"root's file, by root", 0, false},
                        {"an ordinary user's file, by root", kNobody, false},
                        {"an ordinary user's file, by that user", kNobody, true}};
  for (const Case& c : cases) {
    for (const mode_t mode : {04755, 02750, 01777, 06711}) {
      SCOPED_TRACE(std::string(c.what) + ", mode " + std::to_string(mode));
      const std::string p = dir_ + "/f";
      ASSERT_OK(writeWholeFile(p, "old", 0600));
      ASSERT_EQ(chown(p.c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(chmod(p.c_str(), mode), 0);  // after chown, which clears set-id bits
      ASSERT_EQ(modeOf(p), mode);
      const pid_t pid = fork();
      if (pid == 0) {
        if (c.byOwner && (setgroups(0, nullptr) != 0 || setresgid(c.owner, c.owner, c.owner) != 0 ||
                          setresuid(c.owner, c.owner, c.owner) != 0))
          _exit(2);
        _exit(writeFileAtomically(p, "new", 0644) ? 1 : 0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(readWholeFile(p).value, "new");
      EXPECT_EQ(modeOf(p), mode & 0777);
      struct stat st {};
      ASSERT_EQ(lstat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.owner);
      EXPECT_EQ(names(), std::vector<std::string>{"f"});
      ASSERT_EQ(unlink(p.c_str()), 0);
    }
  }
}

TEST_F(AtomicFileTest, ALinkUnderTheFinalNameIsReplacedAndItsTargetUntouched) {
  const std::string victim = dir_ + "/victim";
  ASSERT_OK(writeWholeFile(victim, "secret", 0600));
  ASSERT_EQ(symlink("victim", (dir_ + "/out").c_str()), 0);
  ASSERT_OK(writeFileAtomically(dir_ + "/out", "new", 0644));
  EXPECT_EQ(readWholeFile(victim).value, "secret");
  EXPECT_EQ(modeOf(victim), 0600u);
  struct stat st {};
  ASSERT_EQ(lstat((dir_ + "/out").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readWholeFile(dir_ + "/out").value, "new");
}

TEST_F(AtomicFileTest, AFailedWriteLeavesTheEarlierFileAndNoTemporary) {
  const std::string p = dir_ + "/f";
  ASSERT_OK(writeWholeFile(p, "earlier", 0644));
  // A child with a 4 KiB file-size limit: the write of 64 KiB fails part-way.
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &rl);
    const Error e = writeFileAtomically(p, std::string(65536, 'x'), 0644);
    _exit(e && e.text().find("File too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readWholeFile(p).value, "earlier");
  EXPECT_EQ(names(), std::vector<std::string>{"f"});

  // Not committed: the destructor takes the temporary away.
  {
    auto f = AtomicFile::create(p, 0644);
    ASSERT_OK(f);
    ASSERT_OK(writeAllTo(f.value.fd(), "half", p));
  }
  EXPECT_EQ(readWholeFile(p).value, "earlier");
  EXPECT_EQ(names(), std::vector<std::string>{"f"});
}

TEST_F(AtomicFileTest, StaleTemporariesAreRemovedAndNothingElse) {
  const std::string stale = dir_ + "/" + std::string(kTemporaryPrefix) + "0123";
  ASSERT_OK(writeWholeFile(stale, "left by a killed run", 0644));
  ASSERT_OK(writeWholeFile(dir_ + "/keep.zip", "", 0644));
  ASSERT_EQ(mkdir((dir_ + "/" + std::string(kTemporaryPrefix) + "dir").c_str(), 0755), 0);
  const FileDescriptor dir(open(dir_.c_str(), O_PATH | O_DIRECTORY));
  ASSERT_TRUE(dir.valid());
  removeStaleTemporaries(dir.get());
  EXPECT_EQ(names(), (std::vector<std::string>{std::string(kTemporaryPrefix) + "dir", "keep.zip"}));
}

// A NUL byte would cut the name at the system call: every helper refuses it
// and creates nothing under the cut name.
TEST_F(FilesTest, NamesWithANulByteAreRefusedNotCut) {
  const std::string bad = dir_ + "/a" + std::string(1, '\0') + "/../b";
  const std::string shown = dir_ + "/a\\x00/../b: name contains a NUL byte";
  const std::vector<std::pair<const char*, Error>> cases = {
      {"open ", readWholeFile(bad).err},
      {"open ", writeWholeFile(bad, "x", 0644)},
      {"open ", writeFileAtomically(bad, "x", 0644)},
      {"mkdir ", makeDirs(bad, 0755)},
      {"stat ", statPath(bad)},
      {"open ", listDir(bad).err},
      {"remove ", removeTree(bad)},
      {"open ", lockFolder(bad).err},
  };
  for (const auto& [op, err] : cases) EXPECT_EQ(err.text(), op + shown);
  EXPECT_TRUE(listDir(dir_).value.empty());
}

namespace vlkr {
namespace {

// The working folder is locked when it can be read, and is still handed down
// (by a descriptor that only names it) when it cannot: the job then fails or
// succeeds on its own terms. A non-folder is not opened, and says why.
TEST(FolderLockTest, UnreadableFoldersAreNamedAndNonFoldersRefused) {
  vlkr_test::ScratchDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  vlkr_test::makeDir(tmp / "closed", 0311);
  vlkr_test::writeFile(tmp / "file", "x");
  const std::string seen = vlkr_test::runAsNobody([&] {
    auto lock = lockFolder(tmp / "closed");
    if (!lock.ok()) return "error: " + lock.err.text();
    struct stat st;
    const bool names = ::fstat(lock.value.dir.get(), &st) == 0 && S_ISDIR(st.st_mode);
    return std::string(lock.value.held ? "held" : "not held") + (names ? ", names it" : "");
  });
  EXPECT_EQ(seen, "not held, names it");
  auto file = lockFolder(tmp / "file");
  ASSERT_OK(file);
  EXPECT_FALSE(file.value.held);
  EXPECT_FALSE(file.value.dir.valid());
  EXPECT_EQ(file.value.unopened.text(), "open " + (tmp / "file") + ": Not a directory");
  auto held = lockFolder(tmp.path());
  ASSERT_OK(held);
  EXPECT_TRUE(held.value.held);
}

}  // namespace
}  // namespace vlkr
