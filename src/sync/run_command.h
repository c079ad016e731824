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

}  // namespace vlkr
