// addDirToZip and addFileToZip on real trees: walk order, links, names,
// failures and what they leave in the archive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "archive/parallel_deflate.h"
#include "archive/write_behind.h"
#include "archive/zip_adders.h"
#include "archive_test_support.h"
#include "common/fd.h"
#include "common/files.h"
#include "read_gate.h"

namespace vlkr {
namespace {

using namespace archive_test;  // the ZIP reader and the shared test helpers

// Opens zipPath, runs fill on a writer, finishes; returns fill's error text.
std::string buildZip(const std::string& zipPath, const std::function<Error(ZipWriter&)>& fill) {
  const FileDescriptor fd(::open(zipPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666));
  if (!fd.valid()) return "cannot open " + zipPath;
  ZipWriter zw(fd.get(), zipPath);
  const Error e = fill(zw);
  const Error f = zw.finish();
  if (f) return "finish: " + f.text();
  return e.text();
}

// tmp/T holding a.txt, the entry a failing walk leaves before it stops; returns its path.
std::string folderWithAFile(const ScratchDir& tmp) {
  std::string dir = tmp / "T";
  makeDir(dir);
  writeFile(dir + "/a.txt", "a");
  return dir;
}

// buildZip of dir and everything below it, entries named relative to base.
std::string zipDir(const std::string& zipPath, const std::string& dir, const std::string& base) {
  return buildZip(zipPath, [&](ZipWriter& zw) { return addDirToZip(zw, dir, base); });
}

TEST(AddDirToZip, WalksDepthFirstInByteOrder) {
  ScratchDir tmp;
  const std::string base = tmp / "base";
  makeDir(base);
  makeDir(base + "/A");
  writeFile(base + "/A/metalink.xml", "<metalink/>");
  makeDir(base + "/A/packages");
  makeDir(base + "/A/repodata");
  writeFile(base + "/A/repodata/repomd.xml", sampleData(300000));
  writeFile(base + "/A/repodata.json", "{}");
  writeFile(base + "/A/Zebra", "upper case sorts first");
  writeFile(base + "/A/empty", "");
  const std::string zip = tmp / "a.zip";
  ASSERT_EQ(zipDir(zip, base + "/A", base), "");
  const auto z = readZip(zip);
  expectWellFormed(z);
  EXPECT_EQ(z.names(),
            (std::vector<std::string>{"A/", "A/Zebra", "A/empty", "A/metalink.xml", "A/packages/",
                                      "A/repodata/", "A/repodata/repomd.xml", "A/repodata.json"}));
  expectUnzipAccepts(zip);
  expectPythonMatchesSources(zip, base);
}

TEST(AddDirToZip, BaseAndFolderPathsAreCleanedLexically) {
  ScratchDir tmp;
  makeDir(tmp / "b");
  makeDir(tmp / "b/PCH-1");
  writeFile(tmp / "b/PCH-1/f", "x");
  const std::string zip = tmp / "a.zip";
  ASSERT_EQ(buildZip(zip,
                     [&](ZipWriter& zw) {
                       return addDirToZip(zw, tmp.path() + "//b/./PCH-1/", tmp.path() + "/b/");
                     }),
            "");
  EXPECT_EQ(readZip(zip).names(), (std::vector<std::string>{"PCH-1/", "PCH-1/f"}));
}

TEST(AddDirToZip, NamesKeepTheirBytes) {
  ScratchDir tmp;
  const std::string dir = tmp / "d";
  makeDir(dir);
  const std::vector<std::string> names = {"latin1-\xe9.rpm", "caf\xc3\xa9", "tilde~1", "plain.txt"};
  for (const auto& n : names) writeFile(dir + "/" + n, n);
  const std::string zip = tmp / "a.zip";
  ASSERT_EQ(zipDir(zip, dir, tmp.path()), "");
  const auto z = readZip(zip);
  expectWellFormed(z);  // bit 11 by the name rule, for each
  EXPECT_EQ(z.names(), (std::vector<std::string>{"d/", "d/caf\xc3\xa9", "d/latin1-\xe9.rpm",
                                                 "d/plain.txt", "d/tilde~1"}));
  EXPECT_EQ(z.local("d/latin1-\xe9.rpm")->flags & 0x0800, 0);
  EXPECT_NE(z.local("d/tilde~1")->flags & 0x0800, 0);
  expectUnzipAccepts(zip);
  expectPythonMatchesSources(zip, tmp.path());
}

// Links are visited by their own status. A link whose target lies inside the
// archived folder is archived with the target's content (a folder target
// fails as reading a folder does); a dangling link, a loop, or a link that
// leads anywhere outside the folder, however it gets there, stops the walk
// after its entry header.
TEST(AddDirToZip, SymbolicLinks) {
  const std::string outside = " symbolic link leads outside %d";
  const struct {
    const char* label;
    const char* target;  // relative to the tree's folder; %t is the tree's absolute path
    std::string error;   // %s: the link's path
    std::string content;
  } cases[] = {
      {"to file", "real.txt", "", "real content"},
      {"into a folder", "sub/inner", "", "inner"},
      {"down and back up", "sub/../sub/./inner", "", "inner"},
      {"through another link inside", "sub/up", "", "real content"},
      {"absolute, inside", "%t/sub/inner", "", "inner"},
      {"to folder", "sub", "failed to write %s to archive: read %s: Is a directory", ""},
      {"dangling", "missing", "failed to open %s: open %s: No such file or directory", ""},
      {"dangling below a folder", "sub/missing",
       "failed to open %s: open %s: No such file or directory", ""},
      {"through a file", "real.txt/x", "failed to open %s: open %s: Not a directory", ""},
      {"loop", "link", "failed to open %s: open %s: Too many levels of symbolic links", ""},
      {"up and out", "../outside.txt", "failed to open %s: open %s:" + outside, ""},
      {"out and back in", "../T/real.txt", "failed to open %s: open %s:" + outside, ""},
      {"absolute, outside", "%t/../outside.txt", "failed to open %s: open %s:" + outside, ""},
      {"absolute, to a root-only file", "/etc/shadow", "failed to open %s: open %s:" + outside, ""},
      {"through a link that leads out", "sub/out", "failed to open %s: open %s:" + outside, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir tmp;
    const std::string dir = tmp / "T";
    makeDir(dir);
    writeFile(tmp / "outside.txt", "outside content");
    writeFile(dir + "/real.txt", "real content");
    makeDir(dir + "/sub");
    writeFile(dir + "/sub/inner", "inner");
    ASSERT_EQ(::symlink("../real.txt", (dir + "/sub/up").c_str()), 0);
    std::string target = c.target;
    if (const size_t p = target.find("%t"); p != std::string::npos) target.replace(p, 2, dir);
    ASSERT_EQ(::symlink(target.c_str(), (dir + "/link").c_str()), 0);
    if (target == "sub/out") {
      ASSERT_EQ(::symlink("../../outside.txt", (dir + "/sub/out").c_str()), 0);
    }
    writeFile(dir + "/zlast", "after the link");
    const std::string zip = tmp / "a.zip";
    const std::string err = zipDir(zip, dir, tmp.path());
    std::string want = c.error;
    for (size_t p; (p = want.find("%s")) != std::string::npos;) want.replace(p, 2, dir + "/link");
    if (const size_t p = want.find("%d"); p != std::string::npos) want.replace(p, 2, dir);
    EXPECT_EQ(err, want);
    const auto z = readZip(zip);
    expectWellFormed(z);
    if (want.empty()) {
      EXPECT_EQ(z.names(), (std::vector<std::string>{"T/", "T/link", "T/real.txt", "T/sub/",
                                                     "T/sub/inner", "T/sub/up", "T/zlast"}));
      EXPECT_EQ(z.local("T/link")->content, c.content);
    } else {
      // The link's entry stays, empty; nothing after it is added.
      EXPECT_EQ(z.names(), (std::vector<std::string>{"T/", "T/link"}));
      EXPECT_EQ(z.local("T/link")->contentLen, 0u);
    }
    expectUnzipAccepts(zip);
  }
}

// The lookup runs with the walker's own rights, step by step: an ordinary
// user's walk cannot read through a link into a folder it may not search.
TEST(AddDirToZip, LinkIsResolvedWithTheWalkersOwnRights) {
  ScratchDir tmp;
  const std::string dir = tmp / "T";
  makeDir(dir);
  makeDir(dir + "/private", 0700);
  writeFile(dir + "/private/key", "private");
  ASSERT_EQ(::symlink("private/key", (dir + "/link").c_str()), 0);
  const std::string zip = tmp / "a.zip";
  const std::string err = runAsNobody([&] { return zipDir(zip, dir, tmp.path()); });
  EXPECT_EQ(err, "failed to open " + dir + "/link: open " + dir + "/link: Permission denied");
}

// A folder deeper than any whole path may be long: each part fits a file
// name, the path of the file at the bottom does not fit a system call.
TEST(AddDirToZip, DeepTree) {
  ScratchDir tmp;
  makeDir(tmp / "T");
  const std::string data = sampleData(5000);
  std::string rel = "T";
  {
    const DeepFolder deep = makeDeepFolder(tmp / "T", 0755);
    ASSERT_TRUE(deep.fd.valid());
    rel += deep.rel;
    const FileDescriptor f(::openat(deep.fd.get(), "deep.rpm", O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(f.valid());
    ASSERT_EQ(::write(f.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(::mkdirat(deep.fd.get(), "z", 0755), 0);
    ASSERT_EQ(::symlinkat("../deep.rpm", deep.fd.get(), "z/link"), 0);
  }
  ASSERT_GT((tmp / rel).size(), 4096u);
  const std::string zip = tmp / "a.zip";
  ASSERT_EQ(zipDir(zip, tmp / "T", tmp.path()), "");
  const auto z = readZip(zip);
  expectWellFormed(z);
  EXPECT_EQ(z.names().size(), 26u + 3u);
  ASSERT_NE(z.local(rel + "/deep.rpm"), nullptr);
  EXPECT_EQ(z.local(rel + "/deep.rpm")->content, data);
  ASSERT_NE(z.local(rel + "/z/link"), nullptr);
  EXPECT_EQ(z.local(rel + "/z/link")->content, data);
  archive_test::expectPythonReads(zip, z.names().size());
  EXPECT_OK(removeTree(tmp / "T"));
  EXPECT_FALSE(archive_test::exists(tmp / "T"));
}

// As an ordinary user: a folder that cannot be listed ends the walk with the
// listing error unchanged and gets no entry; an unreadable file fails to open.
TEST(AddDirToZip, UnreadableFolderAndFile) {
  const struct {
    const char* label;
    bool folder;
    std::string error;
    std::vector<std::string> names;
  } cases[] = {
      {"folder", true, "open %s: Permission denied", {"T/", "T/a.txt"}},
      {"file",
       false,
       "failed to open %s: open %s: Permission denied",
       {"T/", "T/a.txt", "T/locked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir tmp;
    const std::string dir = folderWithAFile(tmp);
    if (c.folder) {
      makeDir(dir + "/locked", 0700);
      writeFile(dir + "/locked/x", "x");
    } else {
      writeFile(dir + "/locked", "secret", 0600);
    }
    writeFile(dir + "/z.txt", "z");
    const std::string zip = tmp / "a.zip";
    const std::string err = runAsNobody([&] { return zipDir(zip, dir, tmp.path()); });
    std::string want = c.error;
    for (size_t p; (p = want.find("%s")) != std::string::npos;) want.replace(p, 2, dir + "/locked");
    EXPECT_EQ(err, want);
    const auto z = readZip(zip);
    expectWellFormed(z);
    EXPECT_EQ(z.names(), c.names);
  }
}

// A folder removed after its parent was listed: its status cannot be read
// when the walk reaches it, and that error ends the walk unchanged. The walk
// is held at its first read of the file before it until the folder is gone.
TEST(AddDirToZip, FolderVanishingMidWalk) {
  ScratchDir tmp;
  const std::string dir = tmp / "T";
  makeDir(dir);
  writeFile(dir + "/a-file", "file data");
  makeDir(dir + "/b");
  writeFile(dir + "/b/inside", "x");
  ReadGate gate(dir + "/a-file", 1, [&] { runShell("rm -rf '" + dir + "/b'"); });
  if (!gate.ok()) GTEST_SKIP() << "no fanotify permission events here";
  const std::string zip = tmp / "a.zip";
  const std::string err = zipDir(zip, dir, tmp.path());
  EXPECT_EQ(err, "lstat " + dir + "/b: No such file or directory");
  const auto z = readZip(zip);
  expectWellFormed(z);
  EXPECT_EQ(z.names(), (std::vector<std::string>{"T/", "T/a-file"}));
  EXPECT_EQ(z.local("T/a-file")->content, "file data");
}

// Only regular files are opened for their content: a FIFO (with or without
// a writer), a socket or a device, or a link to one, stops the walk after
// its entry header, as a dangling link does, and never waits.
TEST(AddDirToZip, SpecialFilesFailTheWalk) {
  const struct {
    const char* label;
    const char* kind;  // what x is
    bool viaLink;      // x is a link to it
    const char* error;
  } cases[] = {
      {"FIFO", "fifo", false, "is a FIFO"},
      {"FIFO with a writer", "fifo-writer", false, "is a FIFO"},
      {"socket", "socket", false, "is a socket"},
      {"character device", "chr", false, "is a character device"},
      {"link to a FIFO", "fifo", true, "links to a FIFO"},
      {"link to a device", "chr", true, "links to a character device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir tmp;
    const std::string dir = folderWithAFile(tmp);
    const std::string special = dir + (c.viaLink ? "/y-target" : "/x");
    const std::string kind = c.kind;
    FileDescriptor writer;
    if (kind == "fifo" || kind == "fifo-writer") {
      ASSERT_EQ(::mkfifo(special.c_str(), 0644), 0);
      // A writer that keeps it open: a blocking reader would wait for ever.
      if (kind == "fifo-writer") writer.reset(::open(special.c_str(), O_RDWR));
    } else if (kind == "socket") {
      ASSERT_EQ(runShell("/usr/bin/python3 -c \"import socket; "
                         "socket.socket(socket.AF_UNIX).bind('" +
                         special + "')\""),
                0);
    } else if (::mknod(special.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
      GTEST_SKIP() << "mknod not allowed here";
    }
    if (c.viaLink) {
      ASSERT_EQ(::symlink("y-target", (dir + "/x").c_str()), 0);
    }
    writeFile(dir + "/z.txt", "z");
    const std::string zip = tmp / "a.zip";
    const std::string err = zipDir(zip, dir, tmp.path());
    writer.reset();
    const std::string x = dir + "/x";
    EXPECT_EQ(err, "failed to open " + x + ": open " + x + ": " + c.error + ", not a regular file");
    const auto z = readZip(zip);
    expectWellFormed(z);
    EXPECT_EQ(z.names(), (std::vector<std::string>{"T/", "T/a.txt", "T/x"}));
    EXPECT_EQ(z.local("T/x")->contentLen, 0u);
  }
}

// A file that changes while it is read fails the walk instead of leaving an
// entry that is neither its old content nor its new: the change is made
// while the walk is held at its second read of the file.
TEST(AddDirToZip, FileChangedWhileRead) {
  constexpr size_t kBlock = ParallelDeflate::kBlockSize;
  const struct {
    const char* label;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"truncated to one block",
       [](const std::string& f) { ASSERT_EQ(::truncate(f.c_str(), kBlock), 0); }},
      {"truncated to nothing",
       [](const std::string& f) { ASSERT_EQ(::truncate(f.c_str(), 0), 0); }},
      {"grown", [](const std::string& f) { runShell("printf more >> '" + f + "'"); }},
      {"rewritten in place, same size",
       [](const std::string& f) {
         // Past the coarsest clock tick, so the change time surely moves.
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         runShell("printf XXXX | dd of='" + f + "' bs=1 seek=9 conv=notrunc status=none");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir tmp;
    const std::string dir = tmp / "T";
    makeDir(dir);
    const std::string big = dir + "/big.rpm";
    writeFile(big, sampleData(4 * kBlock + 100));
    writeFile(dir + "/z.txt", "z");
    ReadGate gate(big, 2, [&] { c.change(big); });
    if (!gate.ok()) GTEST_SKIP() << "no fanotify permission events here";
    const std::string zip = tmp / "a.zip";
    const std::string err = zipDir(zip, dir, tmp.path());
    EXPECT_GE(gate.reads(), 2);
    EXPECT_EQ(err, "failed to write " + big + " to archive: read " + big +
                       ": file changed while it was being archived");
    const auto z = readZip(zip);
    EXPECT_EQ(z.names(), (std::vector<std::string>{"T/", "T/big.rpm"}));
  }
}

// Makes levels nested folders "d" below top (which exists) and a file "f"
// in the deepest; returns the file's path below top.
std::string makeChain(const std::string& top, size_t levels) {
  FileDescriptor dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY));
  std::string rel;
  for (size_t i = 0; i < levels && dir.valid(); ++i) {
    if (::mkdirat(dir.get(), "d", 0755) != 0) ADD_FAILURE() << "mkdir at level " << i;
    dir = FileDescriptor(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY));
    rel += "d/";
  }
  const FileDescriptor f(::openat(dir.get(), "f", O_WRONLY | O_CREAT, 0644));
  if (!f.valid() || ::write(f.get(), "deep", 4) != 4) ADD_FAILURE() << "file at the bottom";
  return rel + "f";
}

// Each level costs the walk an open folder and a stack frame, so it takes a
// tree down to kMaxTreeDepth levels below the base, where the downloader
// stops, and refuses anything deeper, however deep, with a clear error, also
// with the usual limit of 1,024 open files.
TEST(AddDirToZip, DepthLimit) {
  const size_t limit = kMaxTreeDepth;
  const struct {
    const char* label;
    size_t folders;   // below T (T itself is the first level)
    bool linkToDeep;  // T/a-link leads 100 folders down the chain
    std::string error;
  } cases[] = {
      {"at the limit", limit - 2, false, ""},
      {"one level more", limit - 1, false, "refusing path deeper than 64 folders: %d/f"},
      {"20,000 levels", 20000, false, "refusing path deeper than 64 folders: %d/d"},
      {"a link leading below the limit", 200, true,
       "failed to open %l: open %l: symbolic link leads deeper than 64 folders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir tmp;
    // The tree lives on a private tmpfs that goes with the child: removing
    // 20,000 levels from a disk takes minutes.
    makeDir(tmp / "m");
    const std::string dir = tmp / "m/T";
    const std::string zip = tmp / "a.zip";
    const std::string err = runOnSmallTmpfs(tmp / "m", 256 * 1024, [&] {
      makeDir(dir);
      const std::string chain = makeChain(dir, c.folders);
      if (c.linkToDeep && ::symlink(chain.substr(0, 200).c_str(), (dir + "/a-link").c_str()) != 0)
        return std::string("symlink failed");
      const rlimit files{1024, 1024};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return std::string("setrlimit failed");
      return zipDir(zip, dir, tmp / "m");
    });
    // The deepest folder the walk enters: level limit below tmp.
    std::string deepest = "T";
    for (size_t i = 1; i < limit; ++i) deepest += "/d";
    std::string want = c.error;
    for (size_t p; (p = want.find("%d")) != std::string::npos;)
      want.replace(p, 2, tmp / "m/" + deepest);
    for (size_t p; (p = want.find("%l")) != std::string::npos;) want.replace(p, 2, dir + "/a-link");
    EXPECT_EQ(err, want);
    const auto z = readZip(zip);
    expectWellFormed(z);
    if (want.empty()) {
      // The file at the bottom is the limit's last level.
      ASSERT_NE(z.local(deepest.substr(0, deepest.size() - 1) + "f"), nullptr);
      EXPECT_EQ(z.local(deepest.substr(0, deepest.size() - 1) + "f")->content, "deep");
    }
  }
}

// A link's lookup keeps open only the folders it stands in: a target that
// goes down and back up hundreds of times needs no more descriptors than
// its depth.
TEST(AddDirToZip, LinkLookupHoldsFewFolders) {
  ScratchDir tmp;
  const std::string dir = tmp / "T";
  makeDir(dir);
  makeDir(dir + "/sub");
  writeFile(dir + "/real.txt", "real content");
  std::string target;
  while (target.size() < 4000) target += "sub/../";
  target += "real.txt";
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/link").c_str()), 0);
  const std::string zip = tmp / "a.zip";
  const std::string err = runInChild(
      [] {
        const rlimit files{64, 64};
        return ::setrlimit(RLIMIT_NOFILE, &files) == 0 ? "" : "setrlimit failed";
      },
      [&] { return zipDir(zip, dir, tmp.path()); });
  EXPECT_EQ(err, "");
  const auto z = readZip(zip);
  ASSERT_NE(z.local("T/link"), nullptr);
  EXPECT_EQ(z.local("T/link")->content, "real content");
}

TEST(AddDirToZip, MissingFolderIsTheWalkError) {
  ScratchDir tmp;
  const std::string zip = tmp / "a.zip";
  EXPECT_EQ(zipDir(zip, tmp / "nope", tmp.path()),
            "lstat " + (tmp / "nope") + ": No such file or directory");
  EXPECT_TRUE(readZip(zip).names().empty());
}

TEST(AddDirToZip, RelativePathThatCannotBeComputed) {
  ScratchDir tmp;
  makeDir(tmp / "T");
  const std::string zip = tmp / "a.zip";
  const std::string err = zipDir(zip, tmp / "T", "relative/base");
  EXPECT_EQ(err.rfind("failed to compute relative path for " + (tmp / "T") + ": ", 0), 0u) << err;
}

// Writer failures inside the walk: a folder entry's failure comes back
// unchanged, a file entry's is wrapped with the entry name.
TEST(AddDirToZip, WriterFailures) {
  ScratchDir tmp;
  const std::string dir = tmp / "T";
  makeDir(dir);
  writeFile(dir + "/f", sampleData(10000));
  {
    const FileDescriptor fd(::open("/dev/full", O_RDWR));
    ASSERT_TRUE(fd.valid());
    ZipWriter zw(fd.get(), "/dev/full");
    ASSERT_OK(zw.createFile("pad"));
    const std::string big = sampleData(300000);
    Error e;
    constexpr size_t kHeldBack = vlkr::WriteBehind::kChunks * vlkr::WriteBehind::kChunkSize;
    for (size_t put = 0; put < 8 * kHeldBack && !e; put += big.size())
      e = zw.write(big.data(), big.size());
    ASSERT_TRUE(e);  // the writer is now failed; every creation reports it
    EXPECT_EQ(addDirToZip(zw, dir, tmp.path()).text(), "write /dev/full: No space left on device");
    EXPECT_EQ(
        addFileToZip(zw, dir + "/f", "airgap").text(),
        "failed to create zip entry for " + dir + "/f: write /dev/full: No space left on device");
  }
}

TEST(AddFileToZip, NamesTheEntryByFolderAndBaseName) {
  ScratchDir tmp;
  makeDir(tmp / "deep");
  makeDir(tmp / "deep/er");
  writeFile(tmp / "deep/er/a.repo", "[repo]\n");
  writeFile(tmp / "b.json", sampleData(200000));
  const std::string zip = tmp / "a.zip";
  ASSERT_EQ(buildZip(zip,
                     [&](ZipWriter& zw) {
                       if (Error e = addFileToZip(zw, tmp / "deep/er/a.repo", "airgap")) return e;
                       return addFileToZip(zw, tmp / "b.json", "");
                     }),
            "");
  const auto z = readZip(zip);
  expectWellFormed(z);
  EXPECT_EQ(z.names(), (std::vector<std::string>{"airgap/a.repo", "b.json"}));
  EXPECT_EQ(z.local("airgap/a.repo")->content, "[repo]\n");
}

TEST(AddFileToZip, Failures) {
  ScratchDir tmp;
  makeDir(tmp / "d");
  writeFile(tmp / "locked", "x", 0600);
  const std::string zip = tmp / "a.zip";
  EXPECT_EQ(
      buildZip(zip, [&](ZipWriter& zw) { return addFileToZip(zw, tmp / "missing", "airgap"); }),
      "failed to open " + (tmp / "missing") + ": open " + (tmp / "missing") +
          ": No such file or directory");
  EXPECT_TRUE(readZip(zip).names().empty());  // nothing written for a file that cannot be opened
  EXPECT_EQ(
      buildZip(zip, [&](ZipWriter& zw) { return addFileToZip(zw, tmp / "d", "airgap"); }),
      "failed to write " + (tmp / "d") + " to archive: read " + (tmp / "d") + ": Is a directory");
  EXPECT_EQ(
      runAsNobody([&] {
        return buildZip(tmp / "n.zip",
                        [&](ZipWriter& zw) { return addFileToZip(zw, tmp / "locked", ""); });
      }),
      "failed to open " + (tmp / "locked") + ": open " + (tmp / "locked") + ": Permission denied");
}

}  // namespace
}  // namespace vlkr
