// The archive's status line: its forms, the totals it counts beforehand,
// and what the writer tells it.
#include "archive/archive_meter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "archive/zip_writer.h"
#include "common/fd.h"
#include "test_support.h"

namespace vlkr {
namespace {

using vlkr_test::FakeTerminal;
using vlkr_test::ScratchDir;
using namespace std::chrono_literals;

TEST(ArchiveMeterTest, ArchiveLineNeverPassesItsTotals) {
  ArchiveFigures f{120, 4031, 1288490189, 10522669875};
  EXPECT_EQ(archiveStatusText(f, 85.3 * 1048576, "a/b.xml"),
            "  files 120/4031  1.2 GiB of 9.8 GiB  12%  85.3 MiB/s  1:43 left  a/b.xml");
  // Files that appeared or grew after the pre-walk.
  EXPECT_EQ(archiveStatusText({5, 3, 2048, 1024}, 0, ""),
            "  files 5/5  2.0 KiB of 2.0 KiB  100%  0 B/s  --:-- left");
  // Only empty files: the share of files done is what moves.
  EXPECT_EQ(archiveStatusText({1, 4, 0, 0}, 0, "e"),
            "  files 1/4  0 B of 0 B  25%  0 B/s  --:-- left  e");
}

// At a narrow terminal the padding and the words go first, then the byte
// figures; the fraction, the rate and the time left stay whole, and the file
// name is cut last. Widths are the room of a terminal three columns wider
// (the status line keeps those free).
TEST(ArchiveMeterTest, NarrowTerminalsCutTheNameLast) {
  const ArchiveFigures packing{120, 4031, 1288490189, 10522669875};
  const std::string name = "PCH-7/0/kernel-5.14.0-427.el9.x86_64.rpm";
  const struct {
    int columns;
    StatusText text;
    std::string shown;
  } cases[] = {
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
  };
  for (const auto& c : cases) {
    const std::string shown = fitStatus(c.text, c.columns);
    EXPECT_EQ(shown, c.shown) << c.columns;
    EXPECT_LE(static_cast<int>(shown.size()), c.columns);
  }
}

TEST(ArchiveMeterTest, TreeTotalsCountWhatPackingReads) {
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
      {root, 5, 1000 + 5000},         {root + "/0/empty", 0, 0},    {root + "/0/a.rpm", 1, 1000},
      {root + "/0/to-file", 1, 5000}, {tmp.path() + "/none", 0, 0},
  };
  for (const Case& c : cases) {
    const TreeTotals t = countTree(c.path);
    EXPECT_EQ(t.files, c.files) << c.path;
    EXPECT_EQ(t.bytes, c.bytes) << c.path;
  }
}

// The writer tells the meter it was made with of each file entry and of the
// bytes handed in; a writer made without it tells it nothing.
TEST(ArchiveMeterTest, HearsOnlyTheWriterItWasGivenTo) {
  ScratchDir tmp;
  ASSERT_FALSE(makeDirs(tmp.path() + "/d", 0755));
  ASSERT_FALSE(writeWholeFile(tmp.path() + "/d/f", std::string(4096, 'f'), 0644));
  FileDescriptor zip(::open((tmp.path() + "/a.zip").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  FileDescriptor other(
      ::open((tmp.path() + "/b.zip").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(zip.valid() && other.valid());
  FakeTerminal term;
  {
    // Started an hour ahead, so that the reports (stamped with the real
    // time) only count and the one draw comes when the test says.
    const auto start = StatusLine::Clock::now() + 1h;
    ArchiveMeter meter({tmp.path() + "/d"}, &term.line, start);
    ZipWriter heard(zip.get(), "a.zip", &meter), unheard(other.get(), "b.zip");
    ASSERT_OK(heard.createFile("d/f"));
    ASSERT_OK(heard.write(std::string(2048, 'x').data(), 2048));
    ASSERT_OK(unheard.createFile("other"));
    ASSERT_OK(unheard.write(std::string(1000, 'y').data(), 1000));
    EXPECT_TRUE(term.writes.empty());
    meter.bytes(0, start + 1s);
    ASSERT_EQ(term.drawn().size(), 1u);
    EXPECT_EQ(term.drawn()[0].rfind("  files 0/1  2.0 KiB of 4.0 KiB  50%  ", 0), 0u)
        << term.drawn()[0];
    EXPECT_NE(term.drawn()[0].find("left  d/f"), std::string::npos) << term.drawn()[0];
    EXPECT_OK(heard.finish());
    EXPECT_OK(unheard.finish());
  }
  EXPECT_FALSE(term.line.shown()) << "the meter takes its line with it";
}

}  // namespace
}  // namespace vlkr
