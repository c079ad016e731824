#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/out.h"
#include "common/status_line.h"
#include "test_support.h"

using namespace vlkr;
using vlkr_test::captured;
using vlkr_test::FakeTerminal;
using namespace std::chrono_literals;

namespace {

const StatusLine::Clock::time_point t0 = StatusLine::Clock::now();

}  // namespace

TEST(StatusLineTest, DrawsOverItselfAndErasesOnlyWhatIsShown) {
  FakeTerminal term;
  term.line.erase();
  EXPECT_TRUE(term.writes.empty()) << "nothing shown, nothing to erase";

  term.line.draw("one", t0);
  term.line.draw("two", t0 + 100ms);
  term.line.erase();
  term.line.erase(true);
  ASSERT_EQ(term.writes.size(), 3u);
  EXPECT_EQ(term.writes[0].bytes, "\rone\x1b[K");
  EXPECT_EQ(term.writes[1].bytes, "\rtwo\x1b[K");
  EXPECT_TRUE(term.writes[0].flushed && term.writes[1].flushed);
  // The erase rides along with the regular text that follows it.
  EXPECT_EQ(term.writes[2].bytes, "\r\x1b[K");
  EXPECT_FALSE(term.writes[2].flushed);
  EXPECT_FALSE(term.line.shown());
}

TEST(StatusLineTest, RedrawsAtMostTenTimesASecondAndNeverInsideARegularLine) {
  FakeTerminal term;
  EXPECT_TRUE(term.line.due(t0));
  term.line.draw("x", t0);
  EXPECT_FALSE(term.line.due(t0 + 99ms));
  EXPECT_TRUE(term.line.due(t0 + 100ms));

  // A prompt without its line end is open: no draw until a line end follows.
  term.line.erase();
  term.line.noteRegular("Enter your choice: ");
  EXPECT_FALSE(term.line.due(t0 + 1s));
  term.line.draw("must not show", t0 + 1s);
  term.line.noteRegular("");
  EXPECT_FALSE(term.line.due(t0 + 2s)) << "empty text changes nothing";
  term.line.noteRegular("2\n");
  EXPECT_TRUE(term.line.due(t0 + 2s));
  EXPECT_EQ(term.drawn(), std::vector<std::string>{"x"});
}

// The last column and the two for an echoed ^C stay free.
TEST(StatusLineTest, CutsToTheWidthLessThreeColumnsAsAskedAtEachDraw) {
  FakeTerminal term;
  const std::string text(100, 'a');
  struct Case {
    int columns;
    size_t shown;
  } cases[] = {{40, 37}, {10, 7}, {0, 77}, {-1, 77}, {4, 1}, {3, 0}, {1, 0}};
  for (const Case& c : cases) {
    term.writes.clear();
    term.columns = c.columns;
    term.line.draw(text, t0 + 10s * c.columns + 20s);
    const auto drawn = term.drawn();
    if (c.shown == 0) {
      EXPECT_TRUE(drawn.empty()) << c.columns;
    } else {
      ASSERT_EQ(drawn.size(), 1u) << c.columns;
      EXPECT_EQ(drawn[0], std::string(c.shown, 'a')) << c.columns;
    }
  }
}

TEST(StatusLineTest, FitKeepsTerminalControlOutAndCountsColumns) {
  struct Case {
    std::string in;
    int columns;
    std::string want;
  } cases[] = {
      {"abc", 10, "abc"},
      {"abcdef", 4, "abcd"},
      // A file name from a catalogue must not move the cursor or recolour the terminal.
      {"a\x1b[2J\rb\n\t\x7f", 20, "a?[2J?b???"},
      {"x\xc2\x9b"
       "31m",
       20, "x?31m"},  // C1 control (CSI)
      {"\xff\xc3(\xe2\x82", 20,
       "?"
       "?(?"
       "?"},  // invalid and cut UTF-8
      {"\xc3\xa9t\xc3\xa9", 3, "\xc3\xa9t\xc3\xa9"},
      {"\xc3\xa9t\xc3\xa9", 2, "\xc3\xa9t"},              // never half a character
      {"a\xe6\xbc\xa2\xe5\xad\x97", 4, "a\xe6\xbc\xa2"},  // wide: two columns each
      {"a\xe6\xbc\xa2\xe5\xad\x97", 5, "a\xe6\xbc\xa2\xe5\xad\x97"},
      {"\xf0\x9f\x93\xa6 pkg", 2, "\xf0\x9f\x93\xa6"},
      {"", 5, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fitToColumns(c.in, c.columns), c.want) << c.in;
}

TEST(StatusLineTest, FiguresRead) {
  struct Bytes {
    uint64_t in;
    const char* want;
  } bytes[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},
               {1048575, "1.0 MiB"},  // not "1024.0 KiB"
               {1610612736, "1.5 GiB"},
               {~uint64_t{0}, "16.0 EiB"}};
  for (const Bytes& c : bytes) EXPECT_EQ(formatBytes(c.in), c.want) << c.in;

  struct Duration {
    double in;
    const char* want;
  } durations[] = {{0, "0:00"},       {59.4, "0:59"},      {59.6, "1:00"}, {3599, "59:59"},
                   {3600, "1:00:00"}, {90061, "25:01:01"}, {-1, "--:--"},  {1e300, "--:--"}};
  for (const Duration& c : durations) EXPECT_EQ(formatDuration(c.in), c.want) << c.in;
}

TEST(StatusLineTest, RateFollowsTheLastSecondsNotTheWholeTransfer) {
  RateWindow rate(t0);
  EXPECT_EQ(rate.sample(t0, 0), 0);
  // 10 s at 1 MB/s ...
  for (int i = 1; i <= 100; ++i) rate.sample(t0 + i * 100ms, uint64_t(i) * 100000);
  EXPECT_NEAR(rate.sample(t0 + 10s, uint64_t(1000000) * 10), 1e6, 1e3);
  // ... then the link slows to 100 kB/s: after the window only that counts.
  double r = 0;
  for (int i = 1; i <= 60; ++i)
    r = rate.sample(t0 + 10s + i * 100ms, 10000000 + uint64_t(i) * 10000);
  EXPECT_NEAR(r, 1e5, 1e3);
}

TEST(StatusLineTest, RegularOutputTakesThePlaceOfTheStatusLine) {
  // Standard output is captured here, not a terminal: the stages would draw
  // nothing, so the status line is drawn by hand.
  EXPECT_EQ(liveStdoutStatusLine(), nullptr);
  const std::string printed = captured([] {
    out("Processing patch: PCH-1\n");
    stdoutStatusLine().draw("  [1/1]  1 B", StatusLine::Clock::now());
    out("  [OK] a.rpm\n");
    out("Enter: ");
    stdoutStatusLine().draw("hidden behind a prompt", StatusLine::Clock::now() + 1h);
    out("\n");
    stdoutStatusLine().draw("  [2/2]", StatusLine::Clock::now() + 2h);
    flushOut();  // before a read or an external command
  });
  EXPECT_EQ(printed,
            "Processing patch: PCH-1\n\r  [1/1]  1 B\x1b[K\r\x1b[K  [OK] a.rpm\nEnter: \n"
            "\r  [2/2]\x1b[K\r\x1b[K");
  EXPECT_FALSE(stdoutStatusLine().shown());
}
