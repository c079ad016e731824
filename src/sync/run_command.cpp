#include "sync/run_command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

// In the child: stdin from /dev/null, the credentials key out of the
// environment, then exec. The errno of a failed exec
// goes back through the close-on-exec pipe.
[[noreturn]] void execChild(int reportFd, char* const argv[]) {
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) {
    const int err = errno;
    (void)!::write(reportFd, &err, sizeof err);
    ::_exit(127);
  }
  if (null != STDIN_FILENO) ::close(null);
  // Ignored here so that our writes report a full file-size limit or a
  // closed pipe; the programs get the usual defaults.
  ::signal(SIGXFSZ, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  // The credentials key is ours alone; dnf, yum and bash have no use for it.
  ::unsetenv("VELKARIS_CREDENTIALS_KEY");
  ::execvp(argv[0], argv);
  const int err = errno;
  (void)!::write(reportFd, &err, sizeof err);
  ::_exit(127);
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

}  // namespace

Error runCommand(const std::string& program, const std::vector<std::string>& args) {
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
  flushOut();
  const pid_t pid = ::fork();
  if (pid < 0) return Error::fromErrno(errno, "fork");
  if (pid == 0) {
    reportRead.reset();
    execChild(reportWrite.get(), argv.data());
  }
  reportWrite.reset();
  const int startErr = readStartErrno(reportRead.get());
  reportRead.reset();
  Error waited = waitFor(pid);
  if (startErr != 0) return startFailure(program, startErr);
  return waited;
}

}  // namespace vlkr
