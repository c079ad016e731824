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

bool finishOut() {
  stdoutStatusLine().erase();
  // The stream's error flag keeps a failure of any earlier flush.
  const bool flushed = std::fflush(stdout) == 0;
  return flushed && !std::ferror(stdout);
}

}  // namespace vlkr
