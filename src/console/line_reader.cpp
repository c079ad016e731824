#include "console/line_reader.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/out.h"

namespace vlkr {

bool LineReader::fill() {
  if (done_) return false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      done_ = true;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
  }
}

std::string LineReader::readLine() {
  std::string line;
  for (;;) {
    if (pos_ == len_ && !fill()) return line;
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    if (nl) {
      const size_t n = static_cast<const char*>(nl) - start + 1;
      line.append(start, n);
      pos_ += n;
      return line;
    }
    line.append(start, len_ - pos_);
    pos_ = len_;
  }
}

namespace {

std::string stripLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Terminal state to put back if the user interrupts the password read.
struct termios g_savedTerm;
volatile sig_atomic_t g_termSaved = 0;
int g_termFd = 0;

void restoreTermAndReraise(int sig) {
  if (g_termSaved) ::tcsetattr(g_termFd, TCSANOW, &g_savedTerm);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// While alive, the terminal's echo is off; the previous settings come back
// when it ends and also when a signal that ends the process arrives. A signal
// the process ignores stays ignored.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &old_) != 0) return;
    active_ = true;
    g_savedTerm = old_;
    g_termFd = fd;
    g_termSaved = 1;
    for (size_t i = 0; i < kSignals; ++i) catchSignal(kSignalList[i], &oldActions_[i]);
    struct termios noEcho = old_;
    noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSANOW, &noEcho);
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(fd_, TCSANOW, &old_);
    g_termSaved = 0;
    for (size_t i = 0; i < kSignals; ++i) ::sigaction(kSignalList[i], &oldActions_[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static constexpr size_t kSignals = 4;
  static constexpr int kSignalList[kSignals] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

  static void catchSignal(int sig, struct sigaction* old) {
    ::sigaction(sig, nullptr, old);
    if (old->sa_handler == SIG_IGN) return;
    struct sigaction sa {};
    sa.sa_handler = restoreTermAndReraise;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }

  int fd_;
  bool active_ = false;
  struct termios old_ {};
  struct sigaction oldActions_[kSignals] {};
};

}  // namespace

std::string readInput(LineReader& reader, const std::string& prompt) {
  out(prompt);
  flushOut();
  return stripLineEnd(reader.readLine());
}

std::string readPassword(LineReader& reader, const std::string& prompt) {
  const int fd = reader.fd();
  if (!::isatty(fd)) return readInput(reader, prompt);
  out(prompt);
  flushOut();

  std::string line;
  {
    EchoOff echoOff(fd);
    line = reader.readLine();
  }
  out("\n");
  return stripLineEnd(std::move(line));
}

}  // namespace vlkr
