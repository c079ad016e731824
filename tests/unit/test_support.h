// What every unit test shares: error checks that show the text, a scratch
// folder, a change of working directory, umask and environment variables
// for one scope, captured standard output and its lines, small file
// helpers, code run in a child process (as an ordinary user, under a
// file-size limit, on a small private tmpfs), and sha256sum.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/dir_stream.h"
#include "common/error.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/folder_lock.h"
#include "common/out.h"
#include "common/status_line.h"
#include "common/work_folder.h"

// Passes when the Error (or Result) holds no error; prints the expression
// and the error's text otherwise. More context may be streamed in, as with
// EXPECT_TRUE. (The switch keeps an `else` that follows from binding here.)
// NOLINTBEGIN(bugprone-macro-parentheses): fail is a statement's head, FAIL() or ADD_FAILURE()
#define VLKR_CHECK_OK_(x, fail)                                                \
  switch (0)                                                                   \
  case 0:                                                                      \
  default:                                                                     \
    if (const ::vlkr::Error vlkr_err_ = ::vlkr_test::errorOf(x); !vlkr_err_) { \
    } else                                                                     \
      fail << #x << ": " << vlkr_err_.text() << ' '
// NOLINTEND(bugprone-macro-parentheses)
#define EXPECT_OK(x) VLKR_CHECK_OK_(x, ADD_FAILURE())
#define ASSERT_OK(x) VLKR_CHECK_OK_(x, FAIL())

// googletest before 1.10 (RHEL 8's CodeReady Builder carries 1.8) has no
// GTEST_SKIP. There a skipped test ends at the same place and counts as
// passed, with the reason on standard output and as its "skipped" property.
// VLKR_HIDE_GTEST_SKIP builds this fallback under a newer googletest.
#ifdef VLKR_HIDE_GTEST_SKIP
#undef GTEST_SKIP
#endif
#ifndef GTEST_SKIP
namespace vlkr_test {
class SkipReason {
 public:
  template <class T>
  SkipReason& operator<<(const T& part) {
    text_ << part;
    return *this;
  }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
};
// Turns `reason << ...` into the void that `return` needs in a test body.
struct SkipHere {};
inline void operator&(SkipHere /*here*/, const SkipReason& reason) {
  const std::string text = reason.text();
  std::printf("[  SKIPPED ] %s\n", text.c_str());
  ::testing::Test::RecordProperty("skipped", text);
}
}  // namespace vlkr_test
// NOLINTNEXTLINE(bugprone-macro-parentheses): the reason streams on after it, as with gtest's own
#define GTEST_SKIP() return ::vlkr_test::SkipHere() & ::vlkr_test::SkipReason()
#endif

namespace vlkr_test {

inline ::vlkr::Error errorOf(const ::vlkr::Error& e) {
  return e;
}
template <class T>
::vlkr::Error errorOf(const ::vlkr::Result<T>& r) {
  return r.err;
}

// A folder under /tmp removed with everything in it at the end of the scope.
// Mode 0777 (sticky off) so that a test dropped to an ordinary user can write in it.
class ScratchDir {
 public:
  explicit ScratchDir(const char* tag = "vlkr-test") {
    std::string tmpl = std::string("/tmp/") + tag + ".XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
    ::chmod(path_.c_str(), 0777);
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    // chmod first: a test may leave folders without write or search bits.
    const std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0)
      std::fprintf(stderr, "cleanup of %s failed\n", path_.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets the working directory for the scope.
class ChangeDir {
 public:
  explicit ChangeDir(const std::string& dir) : old_(::vlkr::workingDir().value) {
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ~ChangeDir() { EXPECT_EQ(::chdir(old_.c_str()), 0) << old_; }
  ChangeDir(const ChangeDir&) = delete;
  ChangeDir& operator=(const ChangeDir&) = delete;

 private:
  std::string old_;
};

// Sets the process umask for the scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

// Sets an environment variable (or, with nullopt, removes it) for the scope
// and puts back what it was.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Another value within the same scope.
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs fn with standard output captured; returns what it printed.
template <class Fn>
std::string captured(Fn fn) {
  testing::internal::CaptureStdout();
  fn();
  ::vlkr::flushOut();
  return testing::internal::GetCapturedStdout();
}

// A terminal that records what it was sent: each write with its flush flag.
struct FakeTerminal {
  struct Write {
    std::string bytes;
    bool flushed;
  };
  std::vector<Write> writes;
  int columns = 80;
  ::vlkr::StatusLine line{[this](std::string_view b, bool f) {
                            writes.push_back({std::string(b), f});
                          },
                          [this] { return columns; }};

  std::vector<std::string> drawn() const {  // the texts of the draws, erases left out
    std::vector<std::string> texts;
    for (const Write& w : writes) {
      if (w.bytes != "\r\x1b[K") texts.push_back(w.bytes.substr(1, w.bytes.size() - 4));
    }
    return texts;
  }
};

// The lines of got against want, where a wanted line ending in "*" is a
// prefix (the system's own wording follows it); every line of got must end
// with a line end. label, when given, names the case in the failures.
inline void expectLines(const std::string& got, const std::vector<std::string>& want,
                        const std::string& label = "") {
  const std::string where = label.empty() ? "" : label + ": ";
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < got.size()) {
    const size_t nl = got.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << where << "unterminated output " << got;
    lines.push_back(got.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), want.size()) << where << "\n" << got;
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string& w = want[i];
    if (!w.empty() && w.back() == '*') {
      EXPECT_EQ(lines[i].rfind(w.substr(0, w.size() - 1), 0), 0u) << where << lines[i];
    } else {
      EXPECT_EQ(lines[i], w) << where;
    }
  }
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  const ::vlkr::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
  ASSERT_TRUE(fd.valid()) << path;
  ASSERT_EQ(::write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::chmod(path.c_str(), mode);
}

inline void makeDir(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ::chmod(path.c_str(), mode);
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A folder taken as a run takes its working folder: locked, and handed to
// the job by descriptor with its path as the shown name.
struct HeldFolder {
  ::vlkr::FolderLock lock;
  ::vlkr::WorkFolder folder;
};
inline HeldFolder holdFolder(const std::string& path) {
  HeldFolder held;
  auto lock = ::vlkr::lockFolder(path);
  EXPECT_TRUE(lock.ok()) << path << ": " << lock.err.text();
  if (lock.ok()) held.lock = std::move(lock.value);
  held.folder = {held.lock.dir.get(), path, ::vlkr::Error()};
  return held;
}

// Below the folder top, 25 folders one in the other, each named by 199
// repeats of one letter ('a', 'b', ...): every name fits, the whole path
// (over 4096 bytes) does not fit a system call. rel is the chain's path below
// top ("/aaa.../bbb..."), fd the deepest folder, open (not valid after a
// failure, which is reported).
struct DeepFolder {
  std::string rel;
  ::vlkr::FileDescriptor fd;
};
inline DeepFolder makeDeepFolder(const std::string& top, mode_t mode) {
  DeepFolder deep;
  deep.fd.reset(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < 25 && deep.fd.valid(); ++i) {
    const std::string part(199, static_cast<char>('a' + i));
    deep.rel += "/" + part;
    const int dir = deep.fd.get();
    deep.fd =
        ::vlkr::FileDescriptor(::mkdirat(dir, part.c_str(), mode) == 0
                                   ? ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                   : -1);
  }
  EXPECT_TRUE(deep.fd.valid()) << "deep folders below " << top << " at " << deep.rel;
  return deep;
}

// Deterministic bytes that deflate somewhat (text-like runs with noise).
inline std::string sampleData(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = (x >> 28) < 10 ? static_cast<char>(x >> 16) : "metadata repo "[(i / 3) % 14];
  }
  return s;
}

// Runs fn with the working directory set to dir, then restores it.
inline void inDir(const std::string& dir, const std::function<void()>& fn) {
  ChangeDir cd(dir);
  fn();
}

inline int runShell(const std::string& cmd) {
  std::fflush(stdout);
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Runs setup and then fn in a child process; returns the text fn returned
// (or setup's complaint when it returned one).
inline std::string runInChild(const std::function<std::string()>& setup,
                              const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = setup();
    if (text.empty()) text = fn();
    std::fflush(stdout);
    if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

// Runs fn in a child process that cannot open one more descriptor: every
// open fails with EMFILE. Returns what fn printed, then "|", then fn's text.
inline std::string runOutOfDescriptors(const std::function<std::string()>& fn) {
  return runInChild([] { return std::string(); },
                    [&] {
                      testing::internal::CaptureStdout();  // needs a descriptor of its own
                      struct rlimit old;
                      const int lowest = ::dup(0);
                      if (lowest < 0 || ::getrlimit(RLIMIT_NOFILE, &old) != 0)
                        return std::string("setup failed");
                      ::close(lowest);
                      const struct rlimit none = {static_cast<rlim_t>(lowest), old.rlim_max};
                      if (::setrlimit(RLIMIT_NOFILE, &none) != 0)
                        return std::string("setrlimit failed");
                      const std::string text = fn();
                      (void)::setrlimit(RLIMIT_NOFILE, &old);
                      return testing::internal::GetCapturedStdout() + "|" + text;
                    });
}

// Runs fn in a child process that has dropped to uid/gid 65534 (as root the
// permission bits do not stop reads); returns the text fn returned.
inline std::string runAsNobody(const std::function<std::string()>& fn) {
  return runInChild(
      [] {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
          return std::string("could not drop privileges");
        return std::string();
      },
      fn);
}

// Runs fn in a child process whose files may grow to at most limit bytes
// (writes past it fail with EFBIG instead of raising SIGXFSZ).
inline std::string runWithFileSizeLimit(rlim_t limit, const std::function<std::string()>& fn) {
  return runInChild(
      [limit] {
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit rl = {limit, limit};
        return ::setrlimit(RLIMIT_FSIZE, &rl) == 0 ? std::string() : "setrlimit failed";
      },
      fn);
}

// Runs fn(dir) in a child process with a private mount namespace in which
// dir, an empty folder, is a tmpfs of sizeKiB. The mount ends with the child.
inline std::string runOnSmallTmpfs(const std::string& dir, int sizeKiB,
                                   const std::function<std::string()>& fn) {
  return runInChild(
      [&] {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare failed");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          return std::string("making / private failed");
        const std::string opts = "size=" + std::to_string(sizeKiB) + "k,mode=0777";
        if (::mount("vlkr-test", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0)
          return std::string("mounting tmpfs failed");
        return std::string();
      },
      fn);
}

// Fills the file system of dir with a filler file, then gives back exactly
// freePages pages of it. Returns "" or what went wrong.
inline std::string fillLeavingPages(const std::string& dir, int freePages) {
  const std::string filler = dir + "/filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return "cannot create filler";
  const std::string chunk(1 << 16, 'f');
  off_t size = 0;
  for (;;) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    size += n;
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  const off_t pages = (size + page - 1) / page;
  if (pages < freePages) return "file system too small";
  const int rc = ::ftruncate(fd, (pages - freePages) * page);
  ::close(fd);
  return rc == 0 ? "" : "truncate failed";
}

// The names in dir that a killed or failed write left behind.
inline std::vector<std::string> temporariesIn(const std::string& dir) {
  std::vector<std::string> found;
  if (const ::vlkr::DirStream d{::opendir(dir.c_str())}) {
    while (struct dirent* e = ::readdir(d.get()))
      if (std::string(e->d_name).rfind(".vlkr-tmp-", 0) == 0) found.push_back(e->d_name);
  }
  return found;
}

// sha256sum's digest of path (its first 64 characters of output).
inline std::string sha256sumOf(const std::string& path) {
  std::string out;
  if (FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out.substr(0, 64);
}

// `sha256sum -c` on dir/name.sha256, run in dir; its exit status.
inline int sha256sumCheck(const std::string& dir, const std::string& name) {
  return runShell("cd '" + dir + "' && sha256sum -c --status '" + name + ".sha256'");
}

}  // namespace vlkr_test
