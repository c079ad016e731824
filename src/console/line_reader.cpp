/*
 * Hands out input line by line from one buffer and asks for answers with it, hiding what is typed
 * when the input is a terminal. Bytes read past a line end stay between pos_ and len_ for the next
 * call, so the prompts of a run must share one reader.
 */
#include "console/line_reader.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/interrupt.h"
#include "common/out.h"

namespace vlkr {

// To be called when the buffer is used up, as it is overwritten. The end of input and a read
// failure are final: done_ stops later reads.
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
    // An empty result means the end of input or a failed read, since a blank line still carries
    // its "\n".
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

// While alive, the terminal's echo is off; the previous settings come back
// when it ends and also when a signal ends the process (common/interrupt.h).
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &old_) != 0) return;
    active_ = true;
    installInterruptCleanup();
    // Registered before the echo goes off, so a signal in between finds settings to restore.
    setTerminalToRestore(fd, old_);
    struct termios noEcho = old_;
    noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSANOW, &noEcho);
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(fd_, TCSANOW, &old_);
    clearTerminalToRestore();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  bool active_ = false;
  struct termios old_ {};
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
    // The inner block ends this guard, and so restores the echo, before the line end is printed.
    EchoOff echoOff(fd);
    line = reader.readLine();
  }
  out("\n");
  return stripLineEnd(std::move(line));
}

}  // namespace vlkr
