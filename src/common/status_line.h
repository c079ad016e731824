// One live status line below the last printed line, for the long stages
// (downloads, archives), drawn only when standard output is a terminal.
//
// The line is drawn as CR, the text, erase-to-end-of-line, and erased as CR
// and erase-to-end-of-line, so the regular text that follows overwrites it
// and the screen ends up holding exactly the regular lines. out() erases it
// before every regular text and flushOut() before every read and external
// command. Nothing is drawn in the middle of a regular line (a prompt), and
// never when standard output is not a terminal: piped output is untouched.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlkr {

// One status in forms from the richest to the leanest, and a name that
// follows whichever form is shown.
struct StatusText {
  std::vector<std::string> forms;
  std::string tail;
};
// What fits in columns: the richest form with the tail whole; else the
// richest form that leaves room, with the tail cut; else the leanest, cut.
// Figures are never cut while a leaner form still fits them.
std::string fitStatus(const StatusText& text, int columns);

class StatusLine {
 public:
  using Clock = std::chrono::steady_clock;
  // Redraws come at most this often.
  static constexpr std::chrono::milliseconds kInterval{100};

  // write puts bytes on the terminal, flushing them when asked (a draw is
  // flushed, an erase leaves with the text that follows it); columns gives
  // the terminal's width now (0 or less when unknown).
  using Write = std::function<void(std::string_view bytes, bool flush)>;
  StatusLine(Write write, std::function<int()> columns);

  // Whether a redraw may happen at now: a text is drawn no sooner than
  // kInterval after the one before, and only at the start of a line.
  bool due(Clock::time_point now) const;
  // Shows text (control characters replaced, cut to the width less three
  // columns, so that neither it nor an echoed ^C after it ever wraps) in
  // place of the current one.
  void draw(std::string_view text, Clock::time_point now);
  // The same for a status in several forms: the one that fits.
  void draw(const StatusText& text, Clock::time_point now);
  // Removes the status line when one is shown.
  void erase(bool flush = false);
  bool shown() const { return shown_; }
  // Whether the regular text so far ends with a line end.
  bool atLineStart() const { return atLineStart_ != 0; }
  // Notes regular text that went out (after erase()): the next draw waits
  // for a line end.
  void noteRegular(std::string_view text) {
    if (!text.empty()) atLineStart_ = text.back() == '\n';
  }

 private:
  Write write_;
  std::function<int()> columns_;
  bool shown_ = false;
  // Read by eraseStdoutLineOnExit() from a signal handler.
  volatile sig_atomic_t atLineStart_ = 1;
  Clock::time_point lastDraw_{};
  std::string buf_;
};

// The status line on standard output (through the same stdio stream as out()).
StatusLine& stdoutStatusLine();
// Whether standard output is a terminal that can take a status line: a tty
// whose TERM is set and not "dumb".
bool stdoutIsLiveTerminal();
// stdoutStatusLine() when standard output is such a terminal, else null.
// Asked afresh by each stage, so a stage started with its output redirected
// draws nothing.
StatusLine* liveStdoutStatusLine();

// For a signal handler that ends the process, async-signal-safe: when the
// regular text on standard output ends at a line start, clears the line
// below it, which holds the status line (if one is drawn) and the ^C the
// terminal echoed at the cursor. Call only when standard output is a live
// terminal. A partial regular line is left alone.
void eraseStdoutLineOnExit();

// text with control characters (C0, DEL, C1) and invalid UTF-8 bytes
// replaced by '?', cut to at most columns terminal columns (East Asian wide
// characters count two).
std::string fitToColumns(std::string_view text, int columns);

// "0 B", "512 B", "1.5 KiB", "312.4 MiB", "1.0 GiB": binary units, one decimal.
std::string formatBytes(uint64_t bytes);
// "m:ss" below an hour, "h:mm:ss" from there; "--:--" for a negative value.
std::string formatDuration(double seconds);
// "31%" of total done (100% of nothing, never more than 100%).
std::string formatPercent(uint64_t done, uint64_t total);
// "4.2 MiB/s".
std::string formatRate(double bytesPerSecond);
// The time the rest of total takes at rate, without the word "left" (the
// leaner forms leave it out); "--:--" while there is no rate.
std::string formatTimeLeft(uint64_t done, uint64_t total, double bytesPerSecond);

// The forms of a stage's status against a known total, richest first:
// "  LABEL F  D of T  P  R  L left", "F D/T P R L", "F P R L", "F R L" (F the
// fraction of items, D and T the bytes, P the share, R the rate, L the time
// left). wideSep follows the richest form and narrowSep the others, before a
// name that follows them.
std::vector<std::string> progressForms(std::string_view label, const std::string& fraction,
                                       uint64_t done, uint64_t total, const std::string& share,
                                       double rate, std::string_view wideSep = "",
                                       std::string_view narrowSep = "");

// The rate of a stage over the last few seconds, from samples taken at each redraw.
class RateWindow {
 public:
  static constexpr std::chrono::seconds kSpan{5};
  explicit RateWindow(StatusLine::Clock::time_point start) { samples_.emplace_back(start, 0); }
  // Adds a sample; returns bytes per second over the window (0 until time passed).
  double sample(StatusLine::Clock::time_point now, uint64_t done);

 private:
  std::deque<std::pair<StatusLine::Clock::time_point, uint64_t>> samples_;
};

// What every stage's meter does with its line: draws from one interval
// after start on (nothing shows for a stage done sooner), as often as the
// line allows, with the rate over the last seconds, and takes the line away
// when it ends. Without a line (not a terminal) it is inert.
class StatusMeter {
 public:
  using Clock = StatusLine::Clock;
  StatusMeter(StatusLine* line, Clock::time_point start)
      : line_(line), start_(start), rate_(start) {}
  ~StatusMeter() {
    if (line_ != nullptr) line_->erase(true);
  }
  StatusMeter(const StatusMeter&) = delete;
  StatusMeter& operator=(const StatusMeter&) = delete;

  bool live() const { return line_ != nullptr; }
  // Whether a redraw would happen at now (so that the figures are gathered only then).
  bool due(Clock::time_point now) const {
    return line_ != nullptr && now - start_ >= StatusLine::kInterval && line_->due(now);
  }
  // Bytes per second with done bytes at now (a sample of the rate window).
  double rate(Clock::time_point now, uint64_t done) { return rate_.sample(now, done); }
  double elapsedSeconds(Clock::time_point now) const {
    return std::chrono::duration<double>(now - start_).count();
  }
  // Call only when due().
  void draw(const StatusText& text, Clock::time_point now) { line_->draw(text, now); }

 private:
  StatusLine* line_;
  Clock::time_point start_;
  RateWindow rate_;
};

}  // namespace vlkr
