// The one owner of a file descriptor: move-only, closed on destruction. A
// close that must be checked (a file being written) goes through close(),
// which reports the failure.
#pragma once

#include <string>

#include "common/error.h"

namespace vlkr {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes without looking at the outcome (reading, or already failed).
  void reset(int fd = -1);
  // Closes and reports a failure; path names the file in the error.
  Error close(const std::string& path);

 private:
  int fd_ = -1;
};

}  // namespace vlkr
