// Console output: everything the program says goes to standard output
// through here. flushOut() runs before every blocking read and before any
// external command, so lines appear in order; both remove a live status
// line (common/status_line.h) first.
#pragma once

#include <string_view>

namespace vlkr {

void out(std::string_view text);
void flushOut();
// Flushes standard output for the last time; false when some write to it
// failed during the run (a full disk, a closed descriptor): the report the
// run printed is then incomplete, and the exit status must say so.
bool finishOut();

}  // namespace vlkr
