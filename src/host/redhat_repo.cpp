// The host file is outside our control: it may be huge, binary or a folder.
// Lines are read through a bounded buffer (4 KiB doubling up to 64 KiB), and
// reading stops quietly at the first line that does not fit, at a read
// failure, or as soon as every wanted key is known.
#include "host/redhat_repo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"
#include "common/out.h"
#include "common/text.h"

namespace vlkr {
namespace {

constexpr std::array<std::string_view, 5> kTargetKeys = {"gpgkey", "sslcacert", "sslclientkey",
                                                         "sslclientcert", "metadata_expire"};

constexpr size_t kInitialBuffer = 4096;
constexpr size_t kMaxBuffer = 65536;  // a line plus its line feed must fit

bool isTargetKey(std::string_view key) {
  return std::ranges::find(kTargetKeys, key) != kTargetKeys.end();
}

// Splits a file descriptor into lines at "\n"; a last line without a line
// feed counts, and the CR of "\r\n" goes with the trimming of each line.
// next() returns false at the end of the file, at a read failure and at a
// line longer than the buffer can hold.
class LineScanner {
 public:
  explicit LineScanner(int fd) : fd_(fd), buf_(kInitialBuffer, '\0') {}

  bool next(std::string_view* line) {
    for (;;) {
      const char* base = buf_.data();
      if (const void* lf = std::memchr(base + start_, '\n', end_ - start_)) {
        const size_t pos = static_cast<const char*>(lf) - base;
        *line = std::string_view(base + start_, pos - start_);
        start_ = pos + 1;
        return true;
      }
      if (eof_) {
        if (start_ == end_) return false;
        *line = std::string_view(base + start_, end_ - start_);
        start_ = end_;
        return true;
      }
      if (!fill()) return false;
    }
  }

 private:
  // Makes room and reads more; false on a read failure or an over-long line.
  bool fill() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxBuffer) return false;
      buf_.resize(std::min(buf_.size() * 2, kMaxBuffer));
    }
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// Reads lines into result until every wanted key has a value.
void collectKeys(int fd, std::map<std::string, std::string>& result) {
  LineScanner scanner(fd);
  std::string_view raw;
  while (scanner.next(&raw)) {
    const std::string_view line = trimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == '[') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(trimSpace(line.substr(0, eq)));
    const std::string value(trimSpace(line.substr(eq + 1)));
    if (isTargetKey(key) && result.find(key) == result.end()) {
      result.emplace(key, value);
      out("  Found: " + visibleText(key) + "=" + visibleText(value) + "\n");
    }
    if (result.size() == kTargetKeys.size()) return;
  }
}

}  // namespace

std::map<std::string, std::string> parseRedhatRepo(const std::string& path, bool* notFound) {
  std::map<std::string, std::string> result;
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (notFound) *notFound = false;
  if (!fd.valid()) {
    const Error err = Error::fromErrno(errno, "open", path);
    if (notFound) *notFound = err.isNotFound();
    if (err.isNotFound()) {
      out("\nNot running on RHEL (redhat.repo not found). Skipping SSL key extraction.\n");
    } else {
      out("\nWarning: Could not read " + path + ": " + visibleText(err.text()) + "\n");
    }
    return result;
  }
  out("\nReading SSL keys from " + path + "...\n");
  collectKeys(fd.get(), result);
  if (!result.empty()) {
    out("  Extracted " + std::to_string(result.size()) + " SSL key(s) from redhat.repo.\n");
  } else {
    out("  No SSL keys found in redhat.repo.\n");
  }
  return result;
}

}  // namespace vlkr
