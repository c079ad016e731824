// The download run's status line: its forms, and when the meter draws.
#include <gtest/gtest.h>

#include <string>

#include "patch/download_meter.h"
#include "test_support.h"

namespace vlkr::patch {
namespace {

using vlkr_test::FakeTerminal;
using namespace std::chrono_literals;

const StatusLine::Clock::time_point t0 = StatusLine::Clock::now();

TEST(DownloadMeterTest, DownloadRunLineWithATotalAnEstimateOrNeither) {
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
  // A transfer waiting to be tried again: the soonest wait follows the figures.
  EXPECT_EQ(downloadStatusText({3, 40, 5 << 20, -1, 35 << 20, 7}, 1 << 20, 41.2),
            "  downloaded 3/40  5.0 MiB  1.0 MiB/s  0:35 left  trying again in 7 s");
}

// At a narrow terminal the padding and the words go first, then the byte
// figures; the fraction, the rate and the time left stay whole. Widths are
// the room of a terminal three columns wider (the status line keeps those free).
TEST(DownloadMeterTest, NarrowTerminalsKeepTheFractionRateAndTimeWhole) {
  const DownloadFigures known{12, 40, 327614054, 1073741824, -1};
  const DownloadFigures estimated{3, 40, 5 << 20, -1, 35 << 20};
  const DownloadFigures unknown{0, 3, 5 << 20, -1, -1};
  const struct {
    int columns;
    StatusText text;
    std::string shown;
  } cases[] = {
      {57, downloadStatus(known, 4.4e6, 70), "12/40 312.4 MiB/1.0 GiB 30% 4.2 MiB/s 2:50"},
      {37, downloadStatus(known, 4.4e6, 70), "12/40 30% 4.2 MiB/s 2:50"},
      {27, downloadStatus(known, 4.4e6, 70), "12/40 30% 4.2 MiB/s 2:50"},
      {22, downloadStatus(known, 4.4e6, 70), "12/40 4.2 MiB/s 2:50"},
      {57, downloadStatus(estimated, 1 << 20, 41.2),
       "  downloaded 3/40  5.0 MiB  1.0 MiB/s  0:35 left"},
      {37, downloadStatus(estimated, 1 << 20, 41.2), "3/40 5.0 MiB 1.0 MiB/s 0:35"},
      {27, downloadStatus(estimated, 1 << 20, 41.2), "3/40 5.0 MiB 1.0 MiB/s 0:35"},
      {37, downloadStatus(unknown, 1 << 20, 41.2), "0/3 5.0 MiB 1.0 MiB/s 0:41 elapsed"},
      {27, downloadStatus(unknown, 1 << 20, 41.2), "0/3 1.0 MiB/s 0:41 elapsed"},
      // Too narrow for every form: the leanest, cut.
      {10, downloadStatus(known, 4.4e6, 70), "12/40 4.2 "},
  };
  for (const auto& c : cases) {
    const std::string shown = fitStatus(c.text, c.columns);
    EXPECT_EQ(shown, c.shown) << c.columns;
    EXPECT_LE(static_cast<int>(shown.size()), c.columns);
  }
}

TEST(DownloadMeterTest, DownloadMeterWaitsAnIntervalThenDrawsAtMostTenTimesASecond) {
  FakeTerminal term;
  {
    DownloadMeter meter(&term.line, t0);
    EXPECT_FALSE(meter.due(t0 + 50ms));
    meter.update({0, 3, 1000, 100000, -1}, t0 + 50ms);
    EXPECT_TRUE(term.writes.empty()) << "a run done within the first interval shows nothing";
    for (int ms = 100; ms < 1100; ms += 5)
      meter.update({1, 3, uint64_t(ms) * 90, 100000, -1}, t0 + 1ms * ms);
    const auto drawn = term.drawn();
    EXPECT_EQ(drawn.size(), 10u);
    for (const std::string& d : drawn) EXPECT_EQ(d.rfind("  downloaded 1/3  ", 0), 0u) << d;
    EXPECT_EQ(drawn.back(), "  downloaded 1/3  87.9 KiB of 97.7 KiB  90%  87.9 KiB/s  0:00 left");
  }
  EXPECT_FALSE(term.line.shown()) << "the meter takes its line with it";
  EXPECT_TRUE(term.writes.back().flushed);
}

}  // namespace
}  // namespace vlkr::patch
