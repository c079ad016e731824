#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/out.h"
#include "patch/downloader.h"

#include "test_support.h"

using namespace vlkr;
using patch::DownloadFileDetail;
using patch::PatchDetail;

namespace {



// Lines of got against want; a wanted line ending in "*" is a prefix.
void expectLines(const std::string& got, const std::vector<std::string>& want) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < got.size()) {
    size_t nl = got.find('\n', start);
    if (nl == std::string::npos) nl = got.size();
    lines.push_back(got.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), want.size()) << got;
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string& w = want[i];
    if (!w.empty() && w.back() == '*') {
      EXPECT_EQ(lines[i].rfind(w.substr(0, w.size() - 1), 0), 0u) << lines[i];
    } else {
      EXPECT_EQ(lines[i], w);
    }
  }
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

DownloadFileDetail fileEntry(int64_t lang, std::string name, std::string url) {
  DownloadFileDetail f;
  f.LangCode = lang;
  f.FileName = std::move(name);
  f.URL = std::move(url);
  return f;
}

}  // namespace

TEST(DownloaderTest, DownloadPathsAndConfinement) {
  struct Case {
    const char* outDir;
    const char* name;
    int64_t lang;
    const char* fileName;
    const char* wantFolder;
    const char* wantFile;
    bool folderInside;
    bool fileInside;
  } cases[] = {
      {"/out", "PCH-1", 0, "a.rpm", "/out/PCH-1/0", "/out/PCH-1/0/a.rpm", true, true},
      {"/out/", "PCH-1", -3, "a.rpm", "/out/PCH-1/-3", "/out/PCH-1/-3/a.rpm", true, true},
      {"/out", "", 5, "a", "/out/5", "/out/5/a", true, true},
      {"/out", "/etc", 0, "passwd", "/out/etc/0", "/out/etc/0/passwd", true, true},
      {"/out", "PCH-1", 0, "/abs", "/out/PCH-1/0", "/out/PCH-1/0/abs", true, true},
      {"/out", "a\\..\\b", 0, "c\\d", "/out/a\\..\\b/0", "/out/a\\..\\b/0/c\\d", true, true},
      {"/out", "PCH-1", 0, "../1/b.rpm", "/out/PCH-1/0", "/out/PCH-1/1/b.rpm", true, true},
      {"/out", "a/..", 0, "f", "/out/0", "/out/0/f", true, true},
      {"/out", "PCH-1", 0, "", "/out/PCH-1/0", "/out/PCH-1/0", true, true},
      {"/out", "..", 0, "f", "/0", "/0/f", false, false},
      {"/out", "../../etc", 0, "f", "/etc/0", "/etc/0/f", false, false},
      {"/out", "PCH-1/../..", 0, "f", "/0", "/0/f", false, false},
      {"/out", "PCH-1", 0, "../../../etc/passwd", "/out/PCH-1/0", "/etc/passwd", true, false},
      {"/out", "PCH-1", 0, "../..", "/out/PCH-1/0", "/out", true, false},
      {"/out", "../outer", 0, "f", "/outer/0", "/outer/0/f", false, false},
      {"out", "PCH-1", 0, "../../..", "out/PCH-1/0", ".", true, false},
      {"/", "..", 0, "f", "/0", "/0/f", true, true},
  };
  for (const auto& c : cases) {
    PatchDetail p;
    p.Name = c.name;
    const auto f = fileEntry(c.lang, c.fileName, "https://h/x");
    const std::string folder = patch::folderPathFor(c.outDir, p, f);
    const std::string file = patch::filePathFor(folder, f);
    const std::string label = std::string(c.outDir) + " " + c.name + " " + c.fileName;
    EXPECT_EQ(folder, c.wantFolder) << label;
    EXPECT_EQ(file, c.wantFile) << label;
    EXPECT_EQ(patch::isInsideOutputDir(c.outDir, folder), c.folderInside) << label;
    EXPECT_EQ(patch::isInsideOutputDir(c.outDir, file), c.fileInside) << label;
  }
}

TEST(DownloaderTest, ComputeMD5OfStoredFiles) {
  vlkr_test::ScratchDir dir;
  auto confined = patch::ConfinedDir::open(dir.path());
  ASSERT_TRUE(confined.ok()) << confined.err.text();
  struct Case {
    std::string content;
    const char* want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string(1536 * 1024, 'a'), "5279106ed91359051fbdb61e87d5077d"},  // over one read buffer
  };
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/f";
    ASSERT_TRUE(writeWholeFile(path, c.content, 0644).ok());
    EXPECT_EQ(patch::computeMD5(confined.value, path), c.want) << c.content.size();
  }
  ASSERT_TRUE(makeDirs(dir.path() + "/sub", 0755).ok());
  ASSERT_EQ(::symlink((dir.path() + "/f").c_str(), (dir.path() + "/link").c_str()), 0);
  EXPECT_EQ(patch::computeMD5(confined.value, dir.path() + "/missing"), "error");
  // A folder opens but cannot be read; a link is never read through.
  EXPECT_EQ(patch::computeMD5(confined.value, dir.path() + "/sub"), "error");
  EXPECT_EQ(patch::computeMD5(confined.value, dir.path() + "/link"), "error");
}

// Everything here fails or is skipped before a byte goes on the network, so
// no server is needed: the per-file lines, the counters and what is created.
TEST(DownloaderTest, PerFileFailuresAreReportedAndTheLoopGoesOn) {
  vlkr_test::ScratchDir dir;
  const std::string outDir = dir.path() + "/out";
  ASSERT_TRUE(makeDirs(outDir, 0755).ok());
  ASSERT_TRUE(writeWholeFile(outDir + "/PCH-FILE", "not a folder", 0644).ok());

  std::vector<PatchDetail> patches(4);
  patches[0].Name = "PCH-1";
  patches[0].Title = "First";
  patches[0].DownloadFileDetails = {
      fileEntry(0, "none.rpm", ""),
      fileEntry(0, "local", "file:///etc/hostname"),
      fileEntry(0, "ftp", "ftp://127.0.0.1/x"),
      fileEntry(0, "../../../escape", "https://127.0.0.1:1/x"),
  };
  patches[1].Name = "..";
  patches[1].Title = "Climb";
  patches[1].DownloadFileDetails = {fileEntry(7, "f", "https://127.0.0.1:1/f")};
  patches[2].Name = "PCH-FILE";
  patches[2].DownloadFileDetails = {fileEntry(0, "g", "https://127.0.0.1:1/g")};
  patches[3].Name = "PCH-EMPTY";
  patches[3].Title = "No files";

  const patch::SSLConfig noCertPath{"", "/nonexistent.key"};
  Error err;
  const std::string printed =
      vlkr_test::captured([&] { err = patch::DownloadPatchesWithSSL(patches, outDir, &noCertPath); });
  EXPECT_TRUE(err.ok()) << err.text();
  expectLines(printed, {
                           "",
                           "Processing patch: PCH-1 - First",
                           "  [SKIP] none.rpm - no download URL",
                           "  Downloading: local ...",
                           "  [ERROR] Download failed: HTTP GET failed: *",
                           "  Downloading: ftp ...",
                           "  [ERROR] Download failed: HTTP GET failed: *",
                           "  [ERROR] Download failed: *",
                           "",
                           "Processing patch: .. - Climb",
                           "  [ERROR] Download failed: *",
                           "",
                           "Processing patch: PCH-FILE - ",
                           "  [ERROR] Failed to create directory " + outDir + "/PCH-FILE/0: *",
                           "",
                           "Processing patch: PCH-EMPTY - No files",
                           "",
                           "Download complete. 0/6 files downloaded to: " + outDir,
                       });
  // The refused entries name their paths and create nothing.
  EXPECT_NE(printed.find(dir.path() + "/escape"), std::string::npos) << printed;
  EXPECT_NE(printed.find(dir.path() + "/7"), std::string::npos) << printed;
  EXPECT_FALSE(exists(dir.path() + "/escape"));
  EXPECT_FALSE(exists(dir.path() + "/7"));
  EXPECT_FALSE(exists(outDir + "/PCH-1/0/local"));
  EXPECT_TRUE(exists(outDir + "/PCH-1/0"));  // created before the request
}

TEST(DownloaderTest, CertificateLinesAndStartFailure) {
  vlkr_test::ScratchDir dir;
  struct Case {
    const char* name;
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.path() + "/made/by/call";
    Error err;
    const std::string printed = vlkr_test::captured(
        [&] { err = patch::DownloadPatchesWithSSL({}, out, c.withConfig ? &c.config : nullptr); });
    EXPECT_TRUE(err.ok());
    expectLines(printed, c.lines);
    EXPECT_TRUE(exists(out));
  }

  ASSERT_TRUE(writeWholeFile(dir.path() + "/file", "x", 0644).ok());
  Error err;
  const std::string printed =
      vlkr_test::captured([&] { err = patch::DownloadPatchesWithSSL({}, dir.path() + "/file/out", nullptr); });
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().rfind("failed to create output directory: ", 0), 0u) << err.text();
  EXPECT_EQ(printed, "");
}

// Links planted below the output directory fail their own entry with the
// folder line, never lead a folder out of it, and the run goes on.
TEST(DownloaderTest, PlantedFolderLinksAreNotFollowed) {
  vlkr_test::ScratchDir dir;
  const std::string outDir = dir.path() + "/out", outside = dir.path() + "/outside";
  ASSERT_TRUE(makeDirs(outDir + "/PCH-2", 0755).ok());
  ASSERT_TRUE(makeDirs(outside, 0755).ok());
  ASSERT_EQ(::symlink(outside.c_str(), (outDir + "/PCH-1").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (outDir + "/PCH-2/0").c_str()), 0);
  ASSERT_EQ(::symlink((dir.path() + "/gone").c_str(), (outDir + "/PCH-3").c_str()), 0);

  std::vector<PatchDetail> patches(4);
  for (size_t i = 0; i < patches.size(); ++i) {
    patches[i].Name = "PCH-" + std::to_string(i + 1);
    patches[i].DownloadFileDetails = {fileEntry(0, "a.rpm", "https://127.0.0.1:1/a")};
  }
  Error err;
  const std::string printed =
      vlkr_test::captured([&] { err = patch::DownloadPatchesWithSSL(patches, outDir, nullptr); });
  EXPECT_TRUE(err.ok()) << err.text();
  const std::string notFollowed = ": is a symbolic link, not followed";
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
  auto left = listDir(outside);
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left.value.empty());
  EXPECT_FALSE(exists(dir.path() + "/gone"));
  EXPECT_TRUE(exists(outDir + "/PCH-4/0"));
}
