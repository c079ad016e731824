#include "sync/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/fd.h"
#include "common/files.h"
#include "common/out.h"
#include "common/text.h"

namespace vlkr {
namespace {

Error startFailure(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos)
    return Error::make("exec: \"" + program + "\": executable file not found in $PATH");
  return Error::make("exec: \"" + program + "\": " + toLowerAscii(systemReason(err)));
}

// Where a child's standard output and error go: -1 keeps ours.
struct ChildOutputs {
  int out = -1;
  int err = -1;
};

[[noreturn]] void reportAndExit(int reportFd) {
  const int err = errno;
  (void)!::write(reportFd, &err, sizeof err);
  ::_exit(127);
}

// In the child: stdin from /dev/null, the outputs where asked, the
// credentials key out of the environment, then exec. The errno of a failed
// exec goes back through the close-on-exec pipe.
[[noreturn]] void execChild(int reportFd, char* const argv[], ChildOutputs outputs = {}) {
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) reportAndExit(reportFd);
  if (null != STDIN_FILENO) ::close(null);
  if (outputs.out >= 0) {
    if (::dup2(outputs.out, STDOUT_FILENO) < 0 || ::dup2(outputs.err, STDERR_FILENO) < 0 ||
        ::setenv("LC_ALL", "C", 1) != 0)
      reportAndExit(reportFd);
  }
  // Ignored here so that our writes report a full file-size limit or a
  // closed pipe; the programs get the usual defaults.
  ::signal(SIGXFSZ, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  // The credentials key is ours alone; dnf, yum and bash have no use for it.
  ::unsetenv("VELKARIS_CREDENTIALS_KEY");
  ::execvp(argv[0], argv);
  reportAndExit(reportFd);
}

// Reads the child's exec errno; 0 when the pipe closed empty (exec succeeded).
int readStartErrno(int fd) {
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &err, sizeof err);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof err) ? err : 0;
  }
}

Error waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::fromErrno(errno, "wait");
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::make("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status))
    return Error::make("signal: " + toLowerAscii(::strsignal(WTERMSIG(status))));
  return Error::make("exit status unknown");
}

// Reads both pipes to their end, keeping at most maxBytes of each.
void drainOutputs(int outFd, int errFd, size_t maxBytes, CommandOutput* result) {
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* into[2] = {&result->out, &result->err};
  char buf[16384];
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      const size_t room = maxBytes - std::min(maxBytes, into[i]->size());
      if (static_cast<size_t>(n) > room) result->cut = true;
      into[i]->append(buf, std::min(room, static_cast<size_t>(n)));
    }
  }
}

// Starts program with args and waits for it; with capture, its outputs
// are read into that record.
Error runWith(const std::string& program, const std::vector<std::string>& args,
              CommandOutput* capture, size_t maxBytes) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) {
    // The program would see the word cut at the NUL: another argument than ours.
    if (w.find('\0') != std::string::npos)
      return Error::make("argument " + showPath(w) + ": contains a NUL byte");
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error::fromErrno(errno, "pipe");
  FileDescriptor reportRead(report[0]);
  FileDescriptor reportWrite(report[1]);
  FileDescriptor outputs[2][2];  // [stdout, stderr][read, write]
  if (capture != nullptr) {
    for (auto& pair : outputs) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return Error::fromErrno(errno, "pipe");
      pair[0].reset(fds[0]);
      pair[1].reset(fds[1]);
    }
  }
  flushOut();
  const pid_t pid = ::fork();
  if (pid < 0) return Error::fromErrno(errno, "fork");
  if (pid == 0) {
    reportRead.reset();
    execChild(reportWrite.get(), argv.data(), {outputs[0][1].get(), outputs[1][1].get()});
  }
  reportWrite.reset();
  const int startErr = readStartErrno(reportRead.get());
  reportRead.reset();
  if (capture != nullptr) {
    outputs[0][1].reset();
    outputs[1][1].reset();
    drainOutputs(outputs[0][0].get(), outputs[1][0].get(), maxBytes, capture);
  }
  Error waited = waitFor(pid);
  if (startErr != 0) return startFailure(program, startErr);
  return waited;
}

}  // namespace

Error runCommand(const std::string& program, const std::vector<std::string>& args) {
  return runWith(program, args, nullptr, 0);
}

CommandOutput captureCommand(const std::string& program, const std::vector<std::string>& args,
                             size_t maxBytes) {
  CommandOutput result;
  result.status = runWith(program, args, &result, maxBytes);
  return result;
}

}  // namespace vlkr
