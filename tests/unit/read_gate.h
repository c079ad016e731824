// Holds a reader of one file at a chosen read, for as long as a test needs:
// the kernel asks this gate (a fanotify permission event) before each read()
// of the file goes ahead, and the gate runs the test's action before it lets
// the n-th one through. The walk is then paused exactly there, with no seam
// in the code under test. Needs root; ok() is false where the kernel lacks it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace archive_test {

class ReadGate {
 public:
  ReadGate(const std::string& path, int nth, std::function<void()> action)
      : nth_(nth), action_(std::move(action)) {
    fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fan_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    if (::fanotify_mark(fan_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0) return;
    ok_ = true;
    thread_ = std::thread([this] { serve(); });
  }
  ~ReadGate() {
    if (thread_.joinable()) {
      // Without the byte, the hang-up of the closed end stops the thread.
      if (::write(stop_[1], "x", 1) != 1) {
        ::close(stop_[1]);
        stop_[1] = -1;
      }
      thread_.join();
    }
    for (int fd : {fan_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);  // closing the group lets any held read through
  }
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  bool ok() const { return ok_; }
  // Reads asked for so far.
  int reads() const { return reads_; }

 private:
  void serve() {
    alignas(fanotify_event_metadata) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const ssize_t n = ::read(fan_, buf, sizeof buf);
      if (n <= 0) continue;
      auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (ssize_t len = n; FAN_EVENT_OK(ev, len); ev = FAN_EVENT_NEXT(ev, len)) {
        if (ev->mask & FAN_ACCESS_PERM) {
          if (++reads_ == nth_) action_();
          const fanotify_response allow{ev->fd, FAN_ALLOW};
          // Unanswered, the read would wait until the gate is gone.
          if (::write(fan_, &allow, sizeof allow) != static_cast<ssize_t>(sizeof allow))
            ADD_FAILURE() << "the gate could not let read " << reads_
                          << " through: " << std::strerror(errno);
        }
        if (ev->fd >= 0) ::close(ev->fd);
      }
    }
  }

  int nth_;
  std::function<void()> action_;
  int fan_ = -1;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::atomic<int> reads_{0};
  std::thread thread_;
};

}  // namespace archive_test
