// Console output: everything the program says goes to standard output
// through here. flushOut() runs before every blocking read and before any
// external command, so lines appear in order; both remove a live status
// line (common/status_line.h) first.
#pragma once

#include <string_view>

namespace vlkr {

void out(std::string_view text);
void flushOut();

}  // namespace vlkr
