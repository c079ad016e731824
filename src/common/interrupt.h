// What a signal that ends the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT)
// puts right first: the terminal settings of a password read, the
// temporaries being written (common/temporary_registry.h) and the live
// status line (common/status_line.h). Then the process ends by that same
// signal, so the shell sees 128+n. Everything the handler does is
// async-signal-safe.
#pragma once

#include <termios.h>

namespace vlkr {

// Installs the handler for the four signals, once, on the main thread. A
// signal the process was started with ignored (nohup, a background job)
// stays ignored.
void installInterruptCleanup();

// The settings the terminal fd must get back if a signal ends the process
// while they are changed (echo off for a password), until cleared.
void setTerminalToRestore(int fd, const termios& settings);
void clearTerminalToRestore();

}  // namespace vlkr
