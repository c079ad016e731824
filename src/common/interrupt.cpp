#include "common/interrupt.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/status_line.h"
#include "common/temporary_registry.h"

namespace vlkr {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

pid_t gProcess = 0;  // set before the handler is installed; a forked child is not it
volatile sig_atomic_t gLiveTerminal = 0;
volatile sig_atomic_t gTermSaved = 0;
int gTermFd = -1;
termios gTerm{};

bool onMainThread() {
  return ::syscall(SYS_gettid) == gProcess;
}

void endBy(int sig) {
  // The others would only compete to end the process: it ends by this one.
  for (int other : kSignals) {
    if (other != sig) ::signal(other, SIG_IGN);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // blocked until the handler returns, then fatal
}

void onInterrupt(int sig) {
  const int savedErrno = errno;
  if (::getpid() != gProcess) {
    endBy(sig);  // a child between fork and exec: nothing here is its own
    return;
  }
  if (!onMainThread()) {
    // The main thread writes the console and creates most temporaries: the
    // cleanup runs there, in between its steps, never beside them.
    (void)::syscall(SYS_tgkill, gProcess, gProcess, sig);
    errno = savedErrno;
    return;
  }
  if (gTermSaved) (void)::tcsetattr(gTermFd, TCSANOW, &gTerm);
  closeTemporaryRegistry();
  // Last: the terminal has had the most time to echo ^C, which goes too.
  if (gLiveTerminal) eraseStdoutLineOnExit();
  endBy(sig);
  errno = savedErrno;
}

}  // namespace

void installInterruptCleanup() {
  if (gProcess != 0) return;
  gProcess = ::getpid();
  gLiveTerminal = stdoutIsLiveTerminal() ? 1 : 0;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = SA_RESTART;  // a thread that forwards the signal carries on undisturbed
  for (int sig : kSignals) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

void setTerminalToRestore(int fd, const termios& settings) {
  gTermSaved = 0;
  gTerm = settings;
  gTermFd = fd;
  gTermSaved = 1;
}

void clearTerminalToRestore() {
  gTermSaved = 0;
}

}  // namespace vlkr
