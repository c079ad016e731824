// What every unit test shares: a scratch folder, a change of working
// directory, captured standard output and error checks that show the text.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "common/out.h"
#include "common/status_line.h"

// Passes when the Error (or Result) holds no error; prints the expression
// and the error's text otherwise. More context may be streamed in, as with
// EXPECT_TRUE. (The switch keeps an `else` that follows from binding here.)
#define VLKR_CHECK_OK_(x, fail)                                               \
  switch (0)                                                                  \
  case 0:                                                                     \
  default:                                                                    \
    if (const ::vlkr::Error vlkr_err_ = ::vlkr_test::errorOf(x); !vlkr_err_) { \
    } else                                                                    \
      fail << #x << ": " << vlkr_err_.text() << " "
#define EXPECT_OK(x) VLKR_CHECK_OK_(x, ADD_FAILURE())
#define ASSERT_OK(x) VLKR_CHECK_OK_(x, FAIL())

namespace vlkr_test {

inline ::vlkr::Error errorOf(const ::vlkr::Error& e) { return e; }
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
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cleanup of %s failed\n", path_.c_str());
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
  explicit ChangeDir(const std::string& dir) : old_(::vlkr::workingDirOrEmpty()) {
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ~ChangeDir() { EXPECT_EQ(::chdir(old_.c_str()), 0) << old_; }
  ChangeDir(const ChangeDir&) = delete;
  ChangeDir& operator=(const ChangeDir&) = delete;

 private:
  std::string old_;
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
  ::vlkr::StatusLine line{[this](std::string_view b, bool f) { writes.push_back({std::string(b), f}); },
                  [this] { return columns; }};

  std::vector<std::string> drawn() const {  // the texts of the draws, erases left out
    std::vector<std::string> texts;
    for (const Write& w : writes) {
      if (w.bytes != "\r\x1b[K") texts.push_back(w.bytes.substr(1, w.bytes.size() - 4));
    }
    return texts;
  }
};

}  // namespace vlkr_test
