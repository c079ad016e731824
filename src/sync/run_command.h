// Runs an external program to its end: found through PATH, no shell, stdin
// from /dev/null, stdout and stderr shared with this program (flushed first
// so that our lines stay above the program's output).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace vlkr {

// Empty when the program started and exited with status 0. Otherwise the
// failure: "exit status N", "signal: <name>", or why it could not start
// ("exec: \"dnf\": executable file not found in $PATH").
Error runCommand(const std::string& program, const std::vector<std::string>& args);

// What a program printed, for a caller that reads its answer.
struct CommandOutput {
  Error status;      // as runCommand's result
  std::string out;   // its standard output
  std::string err;   // its standard error
  bool cut = false;  // one of them passed maxBytes: the rest was read and dropped
};

// The same run with both outputs captured instead of shared, and LC_ALL=C
// in the program's environment, so that its words are the ones parsed.
CommandOutput captureCommand(const std::string& program, const std::vector<std::string>& args,
                             size_t maxBytes = size_t{16} << 20);

}  // namespace vlkr
