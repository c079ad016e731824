/*
 * Checks the MD5 digest and the folder, certificate and tally handling of a download run without
 * any server. Each run test builds patches in memory, holds a scratch folder, calls
 * DownloadPatchesWithSSL on it and compares the captured output line by line, then looks at the
 * tally and at what was left on disk. The folder has to exist and be held before the call. An
 * expected line ends in "*" where the rest of the text is left unspecified, such as the reason an
 * HTTP request failed.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/out.h"
#include "patch/downloader.h"
#include "patch/md5_digest.h"
#include "test_support.h"

using namespace vlkr;
using patch::DownloadFileDetail;
using patch::PatchDetail;

namespace {

using vlkr_test::exists;
using vlkr_test::expectLines;

// The language code becomes a folder: an entry is stored as output folder/patch name/language
// code/file name, so language 7 of patch ".." aims at the output folder's sibling "7".
DownloadFileDetail fileEntry(int64_t lang, const std::string& name, const std::string& url) {
  DownloadFileDetail f;
  f.LangCode = lang;
  f.FileName = name;
  f.URL = url;
  return f;
}

}  // namespace

// The digest is fed as the body arrives: any cut of the bytes into pieces
// gives the digest of the whole.
TEST(DownloaderTest, Md5OfABodyInPieces) {
  struct Case {
    std::string content;
    const char* want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string(size_t{1536} * 1024, 'a'), "5279106ed91359051fbdb61e87d5077d"},
  };
  for (const auto& c : cases) {
    // The sizes cut the input differently: 7 does not divide MD5's 64-byte block, so pieces
    // straddle block borders, and the 1.5 MiB body ends in a piece of 6 bytes; 1 MiB cuts that
    // body into one full piece and a half one.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{16384}, size_t{1} << 20}) {
      // One byte at a time would mean 1,572,864 updates for the large body, so that size is kept
      // for the short ones.
      if (piece == 1 && c.content.size() > 4096) continue;
      patch::Md5Digest digest;
      // The last piece may be shorter, as substr stops at the end. Empty content never enters the
      // loop, so its digest is that of a Md5Digest that was never updated.
      for (size_t at = 0; at < c.content.size(); at += piece)
        digest.update(std::string_view(c.content).substr(at, piece));
      EXPECT_EQ(digest.hex(), c.want) << c.content.size() << " in pieces of " << piece;
    }
  }
}

// Everything here fails or is skipped before a byte goes on the network, so
// no server is needed: the per-file lines, the counters and what is created.
TEST(DownloaderTest, PerFileFailuresAreReportedAndTheLoopGoesOn) {
  vlkr_test::ScratchDir dir;
  const std::string outDir = dir.path() + "/out";
  ASSERT_OK(makeDirs(outDir, 0755));
  // A plain file where the third patch needs its folder makes creating PCH-FILE/0 fail, so that
  // patch fails before its file's "Downloading" line.
  ASSERT_OK(writeWholeFile(outDir + "/PCH-FILE", "not a folder", 0644));

  std::vector<PatchDetail> patches(4);
  patches[0].Name = "PCH-1";
  patches[0].Title = "First";
  // Three ".." steps climb out of 0, PCH-1 and out, landing on "escape" beside the output folder.
  // The next name hides its dots behind NUL bytes and needs the explicit length 21 (three times 5,
  // plus 6); without it the string would end at the first NUL. Its message shows each NUL as \x00.
  patches[0].DownloadFileDetails = {
      fileEntry(0, "none.rpm", ""),
      fileEntry(0, "local", "file:///etc/hostname"),
      fileEntry(0, "ftp", "ftp://127.0.0.1/x"),
      fileEntry(0, "../../../escape", "https://127.0.0.1:1/x"),
      fileEntry(0, std::string("..\0x/..\0x/..\0x/escape", 21), "https://127.0.0.1:1/x"),
  };
  patches[1].Name = "..";
  patches[1].Title = "Climb";
  patches[1].DownloadFileDetails = {fileEntry(7, "f", "https://127.0.0.1:1/f")};
  patches[2].Name = "PCH-FILE";
  patches[2].DownloadFileDetails = {fileEntry(0, "g", "https://127.0.0.1:1/g")};
  // A patch without files still prints its heading, but adds nothing to the total.
  patches[3].Name = "PCH-EMPTY";
  patches[3].Title = "No files";

  const patch::SSLConfig noCertPath{"", "/nonexistent.key"};
  const auto held = vlkr_test::holdFolder(outDir);
  Result<patch::DownloadTally> tally;
  const std::string printed = vlkr_test::captured(
      [&] { tally = patch::DownloadPatchesWithSSL(patches, held.folder, &noCertPath); });
  ASSERT_OK(tally);
  EXPECT_EQ(tally.value.downloaded, 0u);
  // Four failures in PCH-1 and one each in ".." and PCH-FILE. The skipped entry is not a failure,
  // yet it counts in the total of 7 on the closing line.
  EXPECT_EQ(tally.value.failed, 6u);
  expectLines(printed, {
                           "",
                           "Processing patch: PCH-1 - First",
                           "  [SKIP] none.rpm - no download URL",
                           "  Downloading: local ...",
                           "  [ERROR] Download failed: HTTP GET failed: *",
                           "  Downloading: ftp ...",
                           "  [ERROR] Download failed: HTTP GET failed: *",
                           "  [ERROR] Download failed: refusing path outside the output "
                           "directory: " +
                               dir.path() + "/escape",
                           "  [ERROR] Download failed: refusing path outside the output "
                           "directory: " +
                               outDir + "/PCH-1/0/..\\x00x/..\\x00x/..\\x00x/escape",
                           "",
                           "Processing patch: .. - Climb",
                           "  [ERROR] Download failed: refusing path outside the output "
                           "directory: " +
                               dir.path() + "/7",
                           "",
                           "Processing patch: PCH-FILE - ",
                           "  [ERROR] Failed to create directory " + outDir + "/PCH-FILE/0: *",
                           "",
                           "Processing patch: PCH-EMPTY - No files",
                           "",
                           "Download complete. 0/7 files downloaded to: " + outDir,
                       });
  // The refused entries create nothing.
  EXPECT_FALSE(exists(dir.path() + "/escape"));
  EXPECT_FALSE(exists(dir.path() + "/7"));
  // Had the file: URL been honoured, a copy of the local file would be here.
  EXPECT_FALSE(exists(outDir + "/PCH-1/0/local"));
  EXPECT_TRUE(exists(outDir + "/PCH-1/0"));  // created before the request
}

// With no patches to process, the output is just the certificate lines and the closing line. A
// pair that cannot be loaded is a warning: the run goes on without it and nothing counts as
// failed.
TEST(DownloaderTest, CertificateLinesAndStartFailure) {
  vlkr_test::ScratchDir dir;
  struct Case {
    const char* name;
    // Chooses between passing the config and passing a null pointer, which the config itself could
    // not express.
    bool withConfig;
    patch::SSLConfig config;
    std::vector<std::string> lines;
  } cases[] = {
      {"no config", false, {}, {"", "Download complete. 0/0 files downloaded to: *"}},
      {"empty key path",
       true,
       {"/nonexistent.pem", ""},
       {"", "Download complete. 0/0 files downloaded to: *"}},
      {"unreadable pair",
       true,
       {"/nonexistent.pem", "/nonexistent.key"},
       {"  Warning: Failed to load SSL client certificate: *",
        "  Proceeding without client certificate authentication.", "",
        "Download complete. 0/0 files downloaded to: *"}},
  };
  const auto held = vlkr_test::holdFolder(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<patch::DownloadTally> tally;
    const std::string printed = vlkr_test::captured([&] {
      tally = patch::DownloadPatchesWithSSL({}, held.folder, c.withConfig ? &c.config : nullptr);
    });
    ASSERT_OK(tally);
    EXPECT_EQ(tally.value.failed, 0u);
    expectLines(printed, c.lines);
  }

  // The job's folder cannot be opened for the downloads: nothing starts.
  const std::string failed = vlkr_test::runOutOfDescriptors([&] {
    // The folder was already held before descriptors ran out, so the open that fails is the one
    // the download run makes for itself.
    auto tally = patch::DownloadPatchesWithSSL({}, held.folder, nullptr);
    return tally.ok() ? std::string("started") : tally.err.text();
  });
  // The limit met is named; the soft one is the lowest descriptor free in the child.
  struct rlimit lim;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // An infinite limit is a very large number in rlim_max, but the message spells it as a word.
  const std::string hard =
      lim.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(lim.rlim_max);
  const std::string head =
      "|failed to create output directory: open " + dir.path() + ": Too many open files (limit: ";
  // Matching the start and the end leaves the soft limit between them unchecked, since its value
  // varies with the descriptors open at the time.
  EXPECT_TRUE(failed.starts_with(head) &&
              failed.ends_with(" open files, hard limit " + hard + "; see ulimit -n)"))
      << failed;
}

// Links planted below the output directory fail their own entry with the
// folder line, never lead a folder out of it, and the run goes on.
TEST(DownloaderTest, PlantedFolderLinksAreNotFollowed) {
  vlkr_test::ScratchDir dir;
  const std::string outDir = dir.path() + "/out", outside = dir.path() + "/outside";
  ASSERT_OK(makeDirs(outDir + "/PCH-2", 0755));
  ASSERT_OK(makeDirs(outside, 0755));
  // The links sit at different depths: PCH-1 is itself a link, PCH-2 is a real folder whose
  // language folder is one, and PCH-3 points to a target that does not exist, which following the
  // link could create. PCH-4 has none and shows that the run gets past the others.
  ASSERT_EQ(::symlink(outside.c_str(), (outDir + "/PCH-1").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (outDir + "/PCH-2/0").c_str()), 0);
  ASSERT_EQ(::symlink((dir.path() + "/gone").c_str(), (outDir + "/PCH-3").c_str()), 0);

  std::vector<PatchDetail> patches(4);
  for (size_t i = 0; i < patches.size(); ++i) {
    patches[i].Name = "PCH-" + std::to_string(i + 1);
    patches[i].DownloadFileDetails = {fileEntry(0, "a.rpm", "https://127.0.0.1:1/a")};
  }
  const auto held = vlkr_test::holdFolder(outDir);
  Result<patch::DownloadTally> tally;
  const std::string printed = vlkr_test::captured(
      [&] { tally = patch::DownloadPatchesWithSSL(patches, held.folder, nullptr); });
  ASSERT_OK(tally);
  // Three entries fail at their folder and the fourth at its request, as nothing is expected to
  // answer on port 1.
  EXPECT_EQ(tally.value.failed, 4u);
  const std::string notFollowed = ": is a symbolic link, not followed";
  // The first path in a folder error is the folder wanted, the second the component where the link
  // was met; for PCH-2 they are the same.
  expectLines(printed, {
                           "",
                           "Processing patch: PCH-1 - ",
                           "  [ERROR] Failed to create directory " + outDir + "/PCH-1/0: open " +
                               outDir + "/PCH-1" + notFollowed,
                           "",
                           "Processing patch: PCH-2 - ",
                           "  [ERROR] Failed to create directory " + outDir + "/PCH-2/0: open " +
                               outDir + "/PCH-2/0" + notFollowed,
                           "",
                           "Processing patch: PCH-3 - ",
                           "  [ERROR] Failed to create directory " + outDir + "/PCH-3/0: open " +
                               outDir + "/PCH-3" + notFollowed,
                           "",
                           "Processing patch: PCH-4 - ",
                           "  Downloading: a.rpm ...",
                           "  [ERROR] Download failed: HTTP GET failed: *",
                           "",
                           "Download complete. 0/4 files downloaded to: " + outDir,
                       });
  // Following PCH-1 would have left a "0" folder here, and following PCH-2/0 could have left a
  // file.
  auto left = listDir(outside);
  ASSERT_OK(left);
  EXPECT_TRUE(left.value.empty());
  EXPECT_FALSE(exists(dir.path() + "/gone"));
  EXPECT_TRUE(exists(outDir + "/PCH-4/0"));
}
