#include "common/out.h"

#include <cstdio>

#include "common/status_line.h"

namespace vlkr {

void out(std::string_view text) {
  // A live status line goes first, so the regular text takes its place.
  StatusLine& status = stdoutStatusLine();
  status.erase();
  std::fwrite(text.data(), 1, text.size(), stdout);
  status.noteRegular(text);
}

void flushOut() {
  stdoutStatusLine().erase();
  std::fflush(stdout);
}

}  // namespace vlkr
