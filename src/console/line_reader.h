// The one buffered reader over standard input that every prompt of a run
// shares, so answers typed or piped ahead of their prompts are consumed in
// order. Lines have no length limit.
#pragma once

#include <string>

namespace vlkr {

class LineReader {
 public:
  explicit LineReader(int fd = 0) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads up to and including the next "\n", or to the end of input or a
  // read failure (not reported: what was read so far is the line).
  std::string readLine();
  int fd() const { return fd_; }

 private:
  bool fill();
  int fd_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool done_ = false;
};

// Prints prompt (flushed), reads one line, removes every trailing "\r"/"\n".
std::string readInput(LineReader& reader, const std::string& prompt);
// As readInput; at a terminal the echo is off while reading (restored even
// on Ctrl-C), then a line end is printed since the Enter was not echoed.
std::string readPassword(LineReader& reader, const std::string& prompt);

}  // namespace vlkr
