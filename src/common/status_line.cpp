/*
 * Formats progress figures and keeps one redrawable line at the bottom of a terminal. A stage
 * turns its byte counts into a StatusText, for instance with RateWindow and progressForms, and
 * StatusLine::draw lets fitStatus choose the form for the present width and writes it in one call.
 * Bytes and width go through the two functions given to the constructor, which for standard output
 * are writeStdout and stdoutColumns. Signal handlers share two flags with this code: gResized, set
 * on a window change, and atLineStart_, read through gStdoutLine when the process ends.
 */
#include "common/status_line.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/text.h"

namespace vlkr {

namespace {

constexpr std::string_view kEraseLine = "\r\x1b[K";
constexpr int kFallbackColumns = 80;

volatile sig_atomic_t gResized = 1;  // the first query happens on the first draw

void onWindowChange(int) {
  gResized = 1;
}

// The terminal's width, asked again only after SIGWINCH said it changed.
int stdoutColumns() {
  // Plain statics without a lock, so calls must come from one thread at a time.
  static int columns = kFallbackColumns;
  static bool handlerInstalled = false;
  if (!handlerInstalled) {
    handlerInstalled = true;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onWindowChange;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // reads and waits elsewhere carry on undisturbed
    ::sigaction(SIGWINCH, &sa, nullptr);
  }
  if (gResized) {
    // Cleared before the query: a SIGWINCH that arrives during the ioctl sets it again and the
    // next draw asks once more. Cleared afterwards, that change would be lost.
    gResized = 0;
    struct winsize ws;
    std::memset(&ws, 0, sizeof ws);
    columns = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col
                                                                            : kFallbackColumns;
  }
  return columns;
}

void writeStdout(std::string_view bytes, bool flush) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  // A status line has no line end, so without the flush stdio could hold it back.
  if (flush) std::fflush(stdout);
}

// Code points outside these ranges count one column in fitToColumns, combining marks included.
bool isWide(uint32_t c) {
  return (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) ||
         (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
         (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
         (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1faff) ||
         (c >= 0x20000 && c <= 0x3fffd);
}

}  // namespace

StatusLine::StatusLine(Write write, std::function<int()> columns)
    : write_(std::move(write)), columns_(std::move(columns)) {}

bool StatusLine::due(Clock::time_point now) const {
  // A lastDraw_ still at its default means nothing was drawn yet, so the first draw need not wait.
  return atLineStart_ && (lastDraw_ == Clock::time_point{} || now - lastDraw_ >= kInterval);
}

void StatusLine::draw(std::string_view text, Clock::time_point now) {
  draw(StatusText{{std::string(text)}, ""}, now);
}

void StatusLine::draw(const StatusText& text, Clock::time_point now) {
  if (!atLineStart_) return;
  // Noted before the width is looked at, so a terminal too narrow to draw on is also asked only
  // once per interval.
  lastDraw_ = now;
  const int columns = columns_();
  // The last column stays free: writing into it leaves some terminals about
  // to wrap, and the erase that follows would then miss the line. So do the
  // two before it, where the terminal echoes ^C: a wrapped echo would leave
  // its "^" on this line and only the "C" below for the erase on exit.
  const int room = (columns > 0 ? columns : kFallbackColumns) - 3;
  // 80 columns leave room for 77; with 3 or fewer nothing is written, and shown_ keeps its value
  // so that a line drawn earlier can still be erased.
  if (room < 1) return;
  buf_.clear();
  buf_ += '\r';
  buf_ += fitStatus(text, room);
  // Clearing after the text removes the rest of a longer earlier line without blanking the whole
  // line first.
  buf_ += "\x1b[K";
  write_(buf_, true);
  shown_ = true;
}

void StatusLine::erase(bool flush) {
  if (!shown_) return;
  shown_ = false;
  write_(kEraseLine, flush);
}

namespace {
// The handler reads this pointer instead of calling stdoutStatusLine(), whose static may need a
// guarded first construction, which is not async-signal-safe.
std::atomic<const StatusLine*> gStdoutLine{nullptr};
}  // namespace

StatusLine& stdoutStatusLine() {
  static StatusLine line(writeStdout, stdoutColumns);
  // Published once, for the signal handler (see eraseStdoutLineOnExit).
  [[maybe_unused]] static const bool published =
      (gStdoutLine.store(&line, std::memory_order_relaxed), true);
  return line;
}

void eraseStdoutLineOnExit() {
  const StatusLine* line = gStdoutLine.load(std::memory_order_relaxed);
  // A null pointer, when no status line was ever made, counts as a line start. The bytes then go
  // through write(), because stdio may be in use by the code the signal interrupted.
  if (line != nullptr && !line->atLineStart()) return;
  (void)!::write(STDOUT_FILENO, kEraseLine.data(), kEraseLine.size());
}

bool stdoutIsLiveTerminal() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0 &&
         ::isatty(STDOUT_FILENO) == 1;
}

StatusLine* liveStdoutStatusLine() {
  return stdoutIsLiveTerminal() ? &stdoutStatusLine() : nullptr;
}

std::string fitToColumns(std::string_view text, int columns) {
  std::string fitted;
  int used = 0;
  for (size_t i = 0; i < text.size();) {
    uint32_t c = 0;
    size_t len = decodeUtf8(text, i, &c);
    std::string_view piece = text.substr(i, len);
    int width = 1;
    if (len == 0 || c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      piece = "?";
      // An undecodable byte is stepped over singly, so the loop always advances. A control
      // character keeps its own length: U+0085 takes two bytes and becomes one "?".
      len = len == 0 ? 1 : len;
    } else if (isWide(c)) {
      width = 2;
    }
    // A wide character is never halved: with 3 columns, a second one would need 4, so the text
    // ends at 2.
    if (used + width > columns) break;
    fitted += piece;
    used += width;
    i += len;
  }
  return fitted;
}

std::string fitStatus(const StatusText& text, int columns) {
  if (text.forms.empty()) return fitToColumns(text.tail, columns);
  // A text fits when cutting it changes nothing. Both sides pass through fitToColumns because it
  // also replaces characters, so comparing with the raw string would fail on those.
  const auto fits = [columns](const std::string& s) {
    return fitToColumns(s, columns) == fitToColumns(s, std::numeric_limits<int>::max());
  };
  for (const std::string& form : text.forms) {
    if (fits(form + text.tail)) return fitToColumns(form + text.tail, columns);
  }
  // No form takes the whole tail, so look for one that leaves room for its start. For 20 columns,
  // an 18-column form and a 10-column tail fail above at 28 but pass here, and two columns of the
  // tail are shown.
  for (const std::string& form : text.forms) {
    if (text.tail.empty() ? fits(form) : fits(form + text.tail.substr(0, 1)))
      return fitToColumns(form + text.tail, columns);
  }
  return fitToColumns(text.forms.back() + text.tail, columns);
}

// 1048525 bytes are just over 1023.95 KiB, so they step up and print as "1.0 MiB". The largest
// uint64_t comes to 16.0 EiB, so the units suffice.
std::string formatBytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 1023.96 KiB would print as "1024.0 KiB": step up before the rounding does.
  while (v >= 1023.95 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

std::string formatDuration(double seconds) {
  // Written as a negated comparison so that NaN is caught too. The upper bound is 99999:59:59; it
  // also keeps infinity away from llround.
  if (!(seconds >= 0) || seconds > 359999999) return "--:--";
  // Rounded before it is split, so 59.6 gives "1:00" and not "0:60".
  const auto total = static_cast<uint64_t>(std::llround(seconds));
  char buf[32];
  if (total < 3600) {
    std::snprintf(buf, sizeof buf, "%u:%02u", static_cast<unsigned>(total / 60),
                  static_cast<unsigned>(total % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02u:%02u", static_cast<unsigned long long>(total / 3600),
                  static_cast<unsigned>(total / 60 % 60), static_cast<unsigned>(total % 60));
  }
  return buf;
}

std::string formatPercent(uint64_t done, uint64_t total) {
  // The division rounds down, so 999 of 1000 is 99% and 100% appears only when done has reached
  // total.
  const uint64_t p = total == 0 ? 100 : std::min<uint64_t>(100, done * 100 / total);
  return std::to_string(p) + "%";
}

std::string formatRate(double bytesPerSecond) {
  return formatBytes(static_cast<uint64_t>(bytesPerSecond)) + "/s";
}

std::string formatTimeLeft(uint64_t done, uint64_t total, double bytesPerSecond) {
  if (bytesPerSecond <= 0) return "--:--";
  // When done has passed total, the unsigned difference would wrap; it counts as nothing left.
  return formatDuration(static_cast<double>(total > done ? total - done : 0) / bytesPerSecond);
}

// Drops old samples until the front is the newest one at least kSpan old, or the oldest there is.
// With one sample a second from 0, the call at 6 s drops the one at 0 and measures from 1 s to 6
// s.
double RateWindow::sample(StatusLine::Clock::time_point now, uint64_t done) {
  while (samples_.size() > 1 && now - samples_[1].first >= kSpan) samples_.pop_front();
  const auto& [then, doneThen] = samples_.front();
  const double seconds = std::chrono::duration<double>(now - then).count();
  // Adding at the end of a deque leaves references to its elements valid, so doneThen can still be
  // read below.
  samples_.emplace_back(now, done);
  if (seconds <= 0 || done < doneThen) return 0;
  return static_cast<double>(done - doneThen) / seconds;
}

// The order matters, as fitStatus takes the first form that fits. For "3/10", 1536 of 3072 bytes
// at 512 B/s, the leanest form reads "3/10 512 B/s 0:03".
std::vector<std::string> progressForms(std::string_view label, const std::string& fraction,
                                       uint64_t done, uint64_t total, const std::string& share,
                                       double rate, std::string_view wideSep,
                                       std::string_view narrowSep) {
  const std::string doneText = formatBytes(done), of = formatBytes(total);
  const std::string perSecond = formatRate(rate), left = formatTimeLeft(done, total, rate);
  const std::string narrow(narrowSep);
  return {
      "  " + std::string(label) + " " + fraction + "  " + doneText + " of " + of + "  " + share +
          "  " + perSecond + "  " + left + " left" + std::string(wideSep),
      fraction + " " + doneText + "/" + of + " " + share + " " + perSecond + " " + left + narrow,
      fraction + " " + share + " " + perSecond + " " + left + narrow,
      fraction + " " + perSecond + " " + left + narrow};
}

}  // namespace vlkr
