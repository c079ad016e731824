#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/out.h"
#include "common/progress_meter.h"
#include "common/status_line.h"
#include "test_support.h"

using namespace vlkr;
using vlkr_test::captured;
using vlkr_test::ScratchDir;
using namespace std::chrono_literals;

namespace {

// A terminal that records what it was sent: each write with its flush flag.
struct FakeTerminal {
  struct Write {
    std::string bytes;
    bool flushed;
  };
  std::vector<Write> writes;
  int columns = 80;
  StatusLine line{[this](std::string_view b, bool f) { writes.push_back({std::string(b), f}); },
                  [this] { return columns; }};

  std::vector<std::string> drawn() const {  // the texts of the draws, erases left out
    std::vector<std::string> texts;
    for (const Write& w : writes) {
      if (w.bytes != "\r\x1b[K") texts.push_back(w.bytes.substr(1, w.bytes.size() - 4));
    }
    return texts;
  }
};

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
      {"x\xc2\x9b" "31m", 20, "x?31m"},       // C1 control (CSI)
      {"\xff\xc3(\xe2\x82", 20, "?" "?(?" "?"},  // invalid and cut UTF-8
      {"\xc3\xa9t\xc3\xa9", 3, "\xc3\xa9t\xc3\xa9"},
      {"\xc3\xa9t\xc3\xa9", 2, "\xc3\xa9t"},  // never half a character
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
  } durations[] = {{0, "0:00"},     {59.4, "0:59"},      {59.6, "1:00"},     {3599, "59:59"},
                   {3600, "1:00:00"}, {90061, "25:01:01"}, {-1, "--:--"},
                   {1e300, "--:--"}};
  for (const Duration& c : durations) EXPECT_EQ(formatDuration(c.in), c.want) << c.in;
}

TEST(ProgressMeterTest, RateFollowsTheLastSecondsNotTheWholeTransfer) {
  RateWindow rate(t0);
  EXPECT_EQ(rate.sample(t0, 0), 0);
  // 10 s at 1 MB/s ...
  for (int i = 1; i <= 100; ++i) rate.sample(t0 + i * 100ms, uint64_t(i) * 100000);
  EXPECT_NEAR(rate.sample(t0 + 10s, uint64_t(1000000) * 10), 1e6, 1e3);
  // ... then the link slows to 100 kB/s: after the window only that counts.
  double r = 0;
  for (int i = 1; i <= 60; ++i) r = rate.sample(t0 + 10s + i * 100ms, 10000000 + uint64_t(i) * 10000);
  EXPECT_NEAR(r, 1e5, 1e3);
}

TEST(ProgressMeterTest, DownloadRunLineWithATotalAnEstimateOrNeither) {
  EXPECT_EQ(downloadStatusText({12, 40, 327614054, 1073741824, -1}, 4.4e6, 70),
            "  downloaded 12/40  312.4 MiB of 1.0 GiB  30%  4.2 MiB/s  2:50 left");
  EXPECT_EQ(downloadStatusText({0, 1, 0, 1000, -1}, 0, 3),
            "  downloaded 0/1  0 B of 1000 B  0%  0 B/s  --:-- left");
  EXPECT_EQ(downloadStatusText({3, 40, 5 << 20, -1, 35 << 20}, 1 << 20, 41.2),
            "  downloaded 3/40  5.0 MiB  1.0 MiB/s  0:35 left");
  EXPECT_EQ(downloadStatusText({0, 3, 5 << 20, -1, -1}, 1 << 20, 41.2),
            "  downloaded 0/3  5.0 MiB  1.0 MiB/s  0:41 elapsed");
  // Servers that send more than they announced: their own total, never past 100%.
  EXPECT_EQ(downloadStatusText({1, 2, 3000, 1000, -1}, 1000, 3),
            "  downloaded 1/2  2.9 KiB of 2.9 KiB  100%  1000 B/s  0:00 left");
}

TEST(ProgressMeterTest, ArchiveLineNeverPassesItsTotals) {
  ArchiveFigures f{120, 4031, 1288490189, 10522669875};
  EXPECT_EQ(archiveStatusText(f, 85.3 * 1048576, "a/b.xml"),
            "  files 120/4031  1.2 GiB of 9.8 GiB  12%  85.3 MiB/s  1:43 left  a/b.xml");
  // Files that appeared or grew after the pre-walk.
  EXPECT_EQ(archiveStatusText({5, 3, 2048, 1024}, 0, ""),
            "  files 5/5  2.0 KiB of 2.0 KiB  100%  0 B/s  --:-- left");
  // Only empty files: the share of files done is what moves.
  EXPECT_EQ(archiveStatusText({1, 4, 0, 0}, 0, "e"), "  files 1/4  0 B of 0 B  25%  0 B/s  --:-- left  e");
}

// At a narrow terminal the padding and the words go first, then the byte
// figures; the fraction, the rate and the time left stay whole, and an
// archive's file name is cut last. Widths are the room of a terminal three
// columns wider (the status line keeps those free).
TEST(ProgressMeterTest, NarrowTerminalsKeepTheFractionRateAndTimeWhole) {
  const DownloadFigures known{12, 40, 327614054, 1073741824, -1};
  const DownloadFigures estimated{3, 40, 5 << 20, -1, 35 << 20};
  const DownloadFigures unknown{0, 3, 5 << 20, -1, -1};
  const ArchiveFigures packing{120, 4031, 1288490189, 10522669875};
  const std::string name = "PCH-7/0/kernel-5.14.0-427.el9.x86_64.rpm";
  const struct {
    int columns;
    StatusText text;
    std::string shown;
  } cases[] = {
      {57, downloadStatus(known, 4.4e6, 70), "12/40 312.4 MiB/1.0 GiB 30% 4.2 MiB/s 2:50"},
      {37, downloadStatus(known, 4.4e6, 70), "12/40 30% 4.2 MiB/s 2:50"},
      {27, downloadStatus(known, 4.4e6, 70), "12/40 30% 4.2 MiB/s 2:50"},
      {22, downloadStatus(known, 4.4e6, 70), "12/40 4.2 MiB/s 2:50"},
      {57, downloadStatus(estimated, 1 << 20, 41.2), "  downloaded 3/40  5.0 MiB  1.0 MiB/s  0:35 left"},
      {37, downloadStatus(estimated, 1 << 20, 41.2), "3/40 5.0 MiB 1.0 MiB/s 0:35"},
      {27, downloadStatus(estimated, 1 << 20, 41.2), "3/40 5.0 MiB 1.0 MiB/s 0:35"},
      {37, downloadStatus(unknown, 1 << 20, 41.2), "0/3 5.0 MiB 1.0 MiB/s 0:41 elapsed"},
      {27, downloadStatus(unknown, 1 << 20, 41.2), "0/3 1.0 MiB/s 0:41 elapsed"},
      // The name is cut before any figure goes...
      {57, archiveStatus(packing, 85.3 * 1048576, name),
       "120/4031 1.2 GiB/9.8 GiB 12% 85.3 MiB/s 1:43 PCH-7/0/kern"},
      // ... and comes whole with the full line when there is room for both,
      {106, archiveStatus(packing, 85.3 * 1048576, name),
       "  files 120/4031  1.2 GiB of 9.8 GiB  12%  85.3 MiB/s  1:43 left  " + name},
      {105, archiveStatus(packing, 85.3 * 1048576, name),
       "120/4031 1.2 GiB/9.8 GiB 12% 85.3 MiB/s 1:43 " + name},  // else with a leaner one
      {37, archiveStatus(packing, 85.3 * 1048576, name), "120/4031 12% 85.3 MiB/s 1:43 PCH-7/0/"},
      {27, archiveStatus(packing, 85.3 * 1048576, name), "120/4031 85.3 MiB/s 1:43 PC"},
      // Too narrow for every form: the leanest, cut.
      {10, downloadStatus(known, 4.4e6, 70), "12/40 4.2 "},
  };
  for (const auto& c : cases) {
    const std::string shown = fitStatus(c.text, c.columns);
    EXPECT_EQ(shown, c.shown) << c.columns;
    EXPECT_LE(static_cast<int>(shown.size()), c.columns);
  }
}

TEST(ProgressMeterTest, DownloadMeterWaitsAnIntervalThenDrawsAtMostTenTimesASecond) {
  FakeTerminal term;
  {
    DownloadMeter meter(&term.line, t0);
    EXPECT_FALSE(meter.due(t0 + 50ms));
    meter.update({0, 3, 1000, 100000, -1}, t0 + 50ms);
    EXPECT_TRUE(term.writes.empty()) << "a run done within the first interval shows nothing";
    for (int ms = 100; ms < 1100; ms += 5) meter.update({1, 3, uint64_t(ms) * 90, 100000, -1}, t0 + 1ms * ms);
    const auto drawn = term.drawn();
    EXPECT_EQ(drawn.size(), 10u);
    for (const std::string& d : drawn) EXPECT_EQ(d.rfind("  downloaded 1/3  ", 0), 0u) << d;
    EXPECT_EQ(drawn.back(), "  downloaded 1/3  87.9 KiB of 97.7 KiB  90%  87.9 KiB/s  0:00 left");
  }
  EXPECT_FALSE(term.line.shown()) << "the meter takes its line with it";
  EXPECT_TRUE(term.writes.back().flushed);
}

TEST(ProgressMeterTest, TreeTotalsCountWhatPackingReads) {
  ScratchDir tmp;
  const std::string root = tmp.path() + "/PCH-1";
  ASSERT_FALSE(makeDirs(root + "/0/empty", 0755));
  ASSERT_FALSE(makeDirs(tmp.path() + "/elsewhere", 0755));
  ASSERT_FALSE(writeWholeFile(root + "/0/a.rpm", std::string(1000, 'a'), 0644));
  ASSERT_FALSE(writeWholeFile(root + "/0/b.rpm", "", 0644));
  ASSERT_FALSE(writeWholeFile(tmp.path() + "/elsewhere/big", std::string(5000, 'b'), 0644));
  ASSERT_EQ(::symlink("../../elsewhere/big", (root + "/0/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("../../elsewhere", (root + "/0/to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (root + "/0/dangling").c_str()), 0);

  struct Case {
    std::string path;
    uint64_t files, bytes;
  } cases[] = {
      // a.rpm, b.rpm, and the three links as one entry each; the folder link is not entered.
      {root, 5, 1000 + 5000},
      {root + "/0/empty", 0, 0},
      {root + "/0/a.rpm", 1, 1000},
      {root + "/0/to-file", 1, 5000},
      {tmp.path() + "/none", 0, 0},
  };
  for (const Case& c : cases) {
    const TreeTotals t = countTree(c.path);
    EXPECT_EQ(t.files, c.files) << c.path;
    EXPECT_EQ(t.bytes, c.bytes) << c.path;
  }
}

TEST(ProgressMeterTest, ArchiveMeterHearsTheWriterOnlyWhileInScope) {
  ScratchDir tmp;
  ASSERT_FALSE(writeWholeFile(tmp.path() + "/f", std::string(4096, 'f'), 0644));
  FakeTerminal term;
  reportArchiveBytes(1);  // no meter: goes nowhere
  {
    // Started an hour ahead, so that the reports (stamped with the real
    // time) only count and the one draw comes when the test says.
    const auto start = StatusLine::Clock::now() + 1h;
    ArchiveMeter meter({tmp.path()}, &term.line, start);
    {
      // A meter made away from a terminal takes no reports from the live one.
      ArchiveMeter inert({tmp.path()}, nullptr);
      reportArchiveEntry("d/f");
      reportArchiveBytes(2048);
    }
    EXPECT_TRUE(term.writes.empty());
    meter.bytes(0, start + 1s);
    ASSERT_EQ(term.drawn().size(), 1u);
    EXPECT_EQ(term.drawn()[0].rfind("  files 0/1  2.0 KiB of 4.0 KiB  50%  ", 0), 0u)
        << term.drawn()[0];
    EXPECT_NE(term.drawn()[0].find("left  d/f"), std::string::npos) << term.drawn()[0];
  }
  EXPECT_FALSE(term.line.shown());
  const size_t writes = term.writes.size();
  reportArchiveBytes(1 << 20);
  reportArchiveEntry("late");
  EXPECT_EQ(term.writes.size(), writes);
}

TEST(ProgressMeterTest, RegularOutputTakesThePlaceOfTheStatusLine) {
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
