// The folder a job works in: opened (and locked) once at the start of the
// run and handed down with the name its lines show. What the job creates,
// reads or removes there is reached from fd, so a path renamed or replaced
// by a link while the prompts waited cannot lead elsewhere.
#pragma once

#include <string>

#include "common/error.h"

namespace vlkr {

struct WorkFolder {
  int fd = -1;        // borrowed: the opener keeps it open for the job's length
  std::string shown;  // its full path, "" when the system cannot say
  Error shownErr;     // why shown is "", if it is
};

}  // namespace vlkr
