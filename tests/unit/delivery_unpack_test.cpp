// Unpacking packages that the program's own writer made, whole and with
// bytes changed on purpose: every refusal comes before a byte lands outside
// the folder given, and the damaged entries are named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "archive/zip_writer.h"
#include "common/fd.h"
#include "common/files.h"
#include "delivery/unpack.h"
#include "test_support.h"

using namespace vlkr;
using namespace vlkr::delivery;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;  // name, data ("/" ends folders)

// Returns path so that a call can be nested in readFile or unpack. An existing file is truncated,
// and a name ending in "/" becomes a folder whose data is ignored.
std::string writeZip(const std::string& path, const Entries& entries) {
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // Declared after fd, so the writer is destroyed while its descriptor is still open.
  ZipWriter zw(fd.get(), path, nullptr, 1);
  for (const auto& [name, data] : entries) {
    if (name.ends_with("/")) {
      EXPECT_OK(zw.createDir(name));
    } else {
      EXPECT_OK(zw.createFile(name));
      EXPECT_OK(zw.write(data.data(), data.size()));
    }
  }
  EXPECT_OK(zw.finish());
  return path;
}

// The offset of the central directory header of the entry named name.
size_t centralHeaderOf(const std::string& zip, const std::string& name) {
  // In a central directory header the name length is at offset 28 and the name itself starts at
  // offset 46, after the fixed part.
  const std::string sig("PK\x01\x02", 4);
  for (size_t at = zip.find(sig); at != std::string::npos; at = zip.find(sig, at + 1)) {
    uint16_t len = 0;
    std::memcpy(&len, zip.data() + at + 28, 2);
    // Comparing the full stored length keeps a name from matching one that merely begins with it.
    // A signature that turns up by chance in packed data is passed over when no such name follows.
    if (zip.compare(at + 46, len, name) == 0) return at;
  }
  ADD_FAILURE() << "no central header for " << name;
  return 0;
}

class UnpackTest : public ::testing::Test {
 protected:
  // The messages say "p.zip" whatever the archive is called on disk, because that label is passed
  // in separately. Both descriptors stay open until unpackArchive returns.
  Result<Survey> unpack(const std::string& zipPath, const std::string& destDir) {
    FileDescriptor zip(::open(zipPath.c_str(), O_RDONLY | O_CLOEXEC));
    FileDescriptor dest(::open(destDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return unpackArchive(zip.get(), "p.zip", checkPatchEntry, dest.get(), destDir);
  }
  // The output goes to a file in scratch_, beside the folder being listed, so it does not list
  // itself. An empty folder gives an empty vector, since -mindepth 1 leaves out "." itself.
  std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    vlkr_test::runShell("cd '" + dir + "' && find . -mindepth 1 | sort > '" + scratch_ / "ls" +
                        "'");
    std::string text = vlkr_test::readFile(scratch_ / "ls");
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      names.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return names;
  }
  // Tests that loop over cases delete this folder after each one, so that leftovers cannot hide or
  // cause a failure in the next.
  std::string dest() {
    std::string d = scratch_ / "dest";
    vlkr_test::makeDir(d);
    return d;
  }

  vlkr_test::ScratchDir scratch_{"vlkr-unpack"};
  const std::string rpm_ = vlkr_test::sampleData(300000, 7);
};

TEST_F(UnpackTest, AWholeArchiveLandsAsWritten) {
  // The umask is fixed because the modes checked below, 0644 and 0755, would otherwise depend on
  // who runs the test.
  vlkr_test::UmaskScope umask(022);
  const std::string zip = writeZip(scratch_ / "p.zip", {{"PCH-1/", ""},
                                                        {"PCH-1/0/", ""},
                                                        {"PCH-1/0/a.rpm", rpm_},
                                                        {"PCH-1/0/empty", ""},
                                                        {"PCH-2/en/b.txt", "b"}});
  const std::string d = dest();
  auto survey = unpack(zip, d);
  ASSERT_OK(survey);
  // Five entries are stored but seven paths appear, because PCH-2 and PCH-2/en have no entries of
  // their own and are made for b.txt. The byte count is 300000 for a.rpm plus 1 for "b".
  EXPECT_EQ(survey.value.entries, 5u);
  EXPECT_EQ(survey.value.bytes, rpm_.size() + 1);
  EXPECT_EQ(listing(d),
            (std::vector<std::string>{"./PCH-1", "./PCH-1/0", "./PCH-1/0/a.rpm", "./PCH-1/0/empty",
                                      "./PCH-2", "./PCH-2/en", "./PCH-2/en/b.txt"}));
  EXPECT_EQ(vlkr_test::readFile(d + "/PCH-1/0/a.rpm"), rpm_);
  struct stat st;
  ASSERT_EQ(::stat((d + "/PCH-1/0/a.rpm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((d + "/PCH-2/en").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A refusal by name or layout comes from the survey: nothing is written.
TEST_F(UnpackTest, ARefusedNameWritesNothing) {
  // Each archive starts with a good entry. Unpacking that checked names only as it went would
  // already have written PCH-1/a.rpm, and the empty listing below would fail.
  const std::pair<Entries, const char*> cases[] = {
      {{{"PCH-1/a.rpm", "x"}, {"PCH-1/../../x", "y"}}, "p.zip: PCH-1/../../x: \"..\" in the name"},
      {{{"PCH-1/a.rpm", "x"}, {"notes.txt", "y"}}, "p.zip: notes.txt: outside any patch folder"},
      {{{"PCH-1/a.rpm", "x"}, {"/PCH-1/b", "y"}}, "p.zip: /PCH-1/b: absolute name"},
  };
  for (const auto& [entries, why] : cases) {
    SCOPED_TRACE(why);
    const std::string zip = writeZip(scratch_ / "p.zip", entries);
    const std::string d = dest();
    EXPECT_EQ(unpack(zip, d).err.text(), why);
    EXPECT_EQ(listing(d), std::vector<std::string>{});
    vlkr_test::runShell("rm -rf '" + d + "'");
  }
}

TEST_F(UnpackTest, ChangedBytesAreCaught) {
  const Entries entries = {{"PCH-1/", ""}, {"PCH-1/a.rpm", rpm_}, {"PCH-1/b.rpm", "bbbb"}};
  const std::string good = vlkr_test::readFile(writeZip(scratch_ / "good.zip", entries));
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  std::string crc = good;
  // Offset 16 holds the CRC-32. Flipping one bit leaves the data intact but makes the check fail.
  crc[centralHeaderOf(good, "PCH-1/b.rpm") + 16] ^= 0x01;
  std::string smaller = good;  // a bomb: far more data than it declares
  const uint32_t tiny = 1000;
  // Offset 24 holds the unpacked size, so a.rpm now declares 1000 bytes but yields 300000.
  std::memcpy(smaller.data() + centralHeaderOf(good, "PCH-1/a.rpm") + 24, &tiny, 4);
  // The record that ends a ZIP takes at least 22 bytes, so cutting 30 removes its start and the
  // directory can no longer be found.
  std::string truncated = good.substr(0, good.size() - 30);
  std::string twice = vlkr_test::readFile(
      writeZip(scratch_ / "twice.zip", {{"PCH-1/a.rpm", "1"}, {"PCH-1/a.rpm", "2"}}));
  // PCH-1/a is first a file and then needed as a folder, which is reported like a plain duplicate.
  std::string fileThenFolder = vlkr_test::readFile(
      writeZip(scratch_ / "fileThenFolder.zip", {{"PCH-1/a", "1"}, {"PCH-1/a/b.rpm", "2"}}));
  const Case cases[] = {
      {"crc", crc, "p.zip: PCH-1/b.rpm: damaged: ZIP bad CRC"},
      {"declared smaller", smaller,
       "p.zip: PCH-1/a.rpm: more data than the 1000 bytes it declares"},
      {"truncated", truncated, "p.zip: not a readable ZIP"},
      {"twice", twice, "/PCH-1/a.rpm: a name the package holds twice"},
      {"file then folder", fileThenFolder, "/PCH-1/a/b.rpm: a name the package holds twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vlkr_test::writeFile(scratch_ / "p.zip", c.bytes);
    const std::string d = dest();
    const std::string got = unpack(scratch_ / "p.zip", d).err.text();
    // A search instead of an exact match, because the duplicate-name errors contain the scratch
    // folder's path, which changes between runs.
    EXPECT_NE(got.find(c.error), std::string::npos) << got;
    vlkr_test::runShell("rm -rf '" + d + "'");
  }
}

// What does not fit is refused before the first byte is written.
TEST_F(UnpackTest, AnArchiveLargerThanTheRoomIsRefusedUpFront) {
  // 4 MiB of one letter packs very small, so the refusal has to rest on the unpacked size, 4194304
  // bytes, and not on the size of the archive.
  const std::string zip =
      writeZip(scratch_ / "p.zip", {{"PCH-1/a.rpm", std::string(size_t{4} << 20, 'z')}});
  const std::string d = dest();
  // The error and the number of files left behind are joined into the single string the helper
  // returns. The ending "|0" then shows that nothing was written.
  const std::string got = vlkr_test::runOnSmallTmpfs(
      d, 1024, [&] { return unpack(zip, d).err.text() + "|" + std::to_string(listing(d).size()); });
  EXPECT_NE(got.find("4194304 bytes to unpack, "), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with(" free: No space left on device|0")) << got;
}

}  // namespace
