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

  struct termios old;
  const bool haveTerm = ::tcgetattr(fd, &old) == 0;
  struct sigaction sa{}, oldInt{}, oldTerm{}, oldHup{}, oldQuit{};
  if (haveTerm) {
    g_savedTerm = old;
    g_termFd = fd;
    g_termSaved = 1;
    sa.sa_handler = restoreTermAndReraise;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt);
    ::sigaction(SIGTERM, &sa, &oldTerm);
    ::sigaction(SIGHUP, &sa, &oldHup);
    ::sigaction(SIGQUIT, &sa, &oldQuit);
    struct termios noEcho = old;
    noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSANOW, &noEcho);
  }
  std::string line = reader.readLine();
  if (haveTerm) {
    ::tcsetattr(fd, TCSANOW, &old);
    g_termSaved = 0;
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGHUP, &oldHup, nullptr);
    ::sigaction(SIGQUIT, &oldQuit, nullptr);
  }
  out("\n");
  return stripLineEnd(std::move(line));
}

}  // namespace vlkr
