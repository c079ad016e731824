// The three archive builders: what they print, what they pack, how they
// fail and what each failure leaves on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/cache_archive.h"
#include "archive/patch_archive.h"
#include "archive_test_support.h"

namespace vlkr {
namespace {

using archive_test::captured;
using archive_test::exists;
using archive_test::expectPythonMatchesSources;
using archive_test::expectUnzipAccepts;
using archive_test::expectWellFormed;
using archive_test::inDir;
using archive_test::makeDir;
using archive_test::readFile;
using archive_test::readZip;
using archive_test::runAsNobody;
using archive_test::sampleData;
using archive_test::TempDir;
using archive_test::writeFile;

// A cache dir with two repositories' folders and the things that must not be taken.
class CacheArchiveTest : public ::testing::Test {
 protected:
  // Only the first three folders start with the labels used below. The fourth differs in case, the
  // fifth has another name, and the .solv file and the link carry a matching start without being
  // folders themselves.
  void SetUp() override {
    makeDir(cache);
    makeDir(work);
    for (const std::string d :
         {"repo-a-vlkr-cache", "repo-a-vlkr-cache-222", "repo-b-vlkr-cache-111",
          "REPO-A-vlkr-cache-333", "other-repo-444"}) {
      makeDir(cache + "/" + d);
      makeDir(cache + "/" + d + "/repodata");
      writeFile(cache + "/" + d + "/repodata/repomd.xml", "<repomd>" + d + "</repomd>");
      writeFile(cache + "/" + d + "/metalink.xml", sampleData(150000));
    }
    writeFile(cache + "/repo-a-vlkr-cache.solv", "plain file");
    // The relative target resolves beside the link, so it leads to a real matching folder. If
    // matching followed links, the exact listings below would gain an extra folder.
    ASSERT_EQ(::symlink("repo-a-vlkr-cache-222", (cache + "/repo-a-vlkr-cache-link").c_str()), 0);
  }

  // The builder gets no output path and writes vlkr-repo-cache.zip into the current directory, so
  // the call has to run inside work. err must point to an object; archived may be null when the
  // caller does not need the flag.
  std::string run(const std::vector<std::string>& labels, Error* err, bool* archived = nullptr) {
    std::string text;
    inDir(work, [&] {
      text = captured([&] {
        const Result<bool> r = createDnfCacheArchive(labels, cache);
        *err = r.err;
        if (archived) *archived = r.value;
      });
    });
    return text;
  }

  // Must stay declared before cache and work: members are initialised in declaration order and
  // both paths are built from it.
  TempDir tmp;
  const std::string cache = tmp / "dnf";
  const std::string work = tmp / "work";
};

TEST_F(CacheArchiveTest, PacksEachMatchingFolderOnceInNameOrder) {
  Error err;
  // Duplicates and order of the list do not matter; case does.
  const std::string text =
      run({"repo-b-vlkr-cache", "repo-a-vlkr-cache", "repo-a-vlkr-cache"}, &err);
  ASSERT_TRUE(err.ok()) << err.text();
  // The banner is fixed text and names /var/cache/dnf whatever directory is scanned; the Found
  // lines show the directory that was really passed in.
  EXPECT_EQ(text,
            "\nScanning /var/cache/dnf for matching repository cache folders...\n"
            "  Found: " +
                cache +
                "/repo-a-vlkr-cache\n"
                "  Found: " +
                cache +
                "/repo-a-vlkr-cache-222\n"
                "  Found: " +
                cache +
                "/repo-b-vlkr-cache-111\n"
                "  Matched 3 folder(s). Creating vlkr-repo-cache.zip...\n"
                "  DNF cache archive created: " +
                work + "/vlkr-repo-cache.zip\n");
  const std::string zip = work + "/vlkr-repo-cache.zip";
  const auto z = readZip(zip);
  expectWellFormed(z);
  std::vector<std::string> want;
  // Each folder gives its own entry with a trailing slash, then its contents in name order, with
  // metalink.xml before repodata/. Three folders of four entries make twelve names, compared in
  // exact order.
  for (const std::string d :
       {"repo-a-vlkr-cache", "repo-a-vlkr-cache-222", "repo-b-vlkr-cache-111"})
    for (const std::string n : {"/", "/metalink.xml", "/repodata/", "/repodata/repomd.xml"})
      want.push_back(d + n);
  EXPECT_EQ(z.names(), want);
  expectUnzipAccepts(zip);
  // Entry names start at the repository folder, so cache is the root under which the source files
  // are looked up.
  expectPythonMatchesSources(zip, cache);
  struct stat st;
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value back at
  // once. With a umask of 022 the expected mode is 0666 & ~022 = 0644.
  EXPECT_EQ(
      st.st_mode & 0777, 0666 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

// Without a match nothing is written, and the package step refuses to pack
// the cache archive of an earlier run (another server, another day).
TEST_F(CacheArchiveTest, NoMatchKeepsTheOlderArchiveButNoPackageIsBuiltAroundIt) {
  // All three package members exist on disk, so the refusals further down can come only from the
  // freshness flags and not from an absent file.
  writeFile(work + "/vlkr-repo-cache.zip", "older archive");
  writeFile(work + "/vlkr-server-cache.repo", "[r]\n");
  writeFile(work + "/satellite_repositories.json", "[]");
  // The second list has a label that equals a folder name except for case, which must count as no
  // match just like an empty list.
  for (const std::vector<std::string>& labels :
       {std::vector<std::string>{}, std::vector<std::string>{"Repo-A-vlkr-cache", "zzz"}}) {
    Error err;
    // Starts as true so that the false expected below must have been stored by the call. Finding
    // no match is a success with a false value, not an error.
    bool archived = true;
    EXPECT_EQ(run(labels, &err, &archived),
              "\nScanning /var/cache/dnf for matching repository cache folders...\n"
              "  No matching DNF cache folders found.\n");
    EXPECT_TRUE(err.ok());
    EXPECT_FALSE(archived);
    EXPECT_EQ(readFile(work + "/vlkr-repo-cache.zip"), "older archive");
  }
  // The first flag stands for satellite_repositories.json and the second for vlkr-repo-cache.zip,
  // as the expected messages show. Each case clears just one of them, so each message is tied to
  // its own flag.
  const struct {
    FreshMembers fresh;
    const char* error;
  } cases[] = {
      {{true, false},
       "vlkr-repo-cache.zip was not written by this run: no cache folder matched"},
      {{false, true}, "satellite_repositories.json was not written by this run"},
  };
  for (const auto& c : cases) {
    Error err;
    inDir(work, [&] { captured([&] { err = createAirgapPackage(c.fresh); }); });
    EXPECT_EQ(err.text(), c.error);
    // The flags are checked before the output is opened, so a refusal does not even leave an empty
    // package behind.
    EXPECT_FALSE(exists(work + "/vlkr-rhel-metadata.zip"));
  }
}

TEST_F(CacheArchiveTest, Failures) {
  Error err;
  {
    SCOPED_TRACE("cache dir cannot be listed");
    const std::string missing = tmp / "nothing";
    inDir(work, [&] { captured([&] { err = createDnfCacheArchive({"repo-a"}, missing).err; }); });
    // Each layer puts its own context in front: the builder's "failed to read", then the system
    // call with its path, then the system's reason.
    EXPECT_EQ(err.text(),
              "failed to read " + missing + ": open " + missing + ": No such file or directory");
    EXPECT_FALSE(exists(work + "/vlkr-repo-cache.zip"));
  }
  {
    SCOPED_TRACE("archive cannot be opened");
    // A directory under the archive's name makes the open fail for any user, root included, which
    // permission bits would not. It has to be removed afterwards because the next block creates a
    // real archive at the same path.
    makeDir(work + "/vlkr-repo-cache.zip");
    run({"repo-a-vlkr-cache"}, &err);
    EXPECT_EQ(err.text(),
              "failed to create vlkr-repo-cache.zip: open vlkr-repo-cache.zip: Is a directory");
    ASSERT_EQ(::rmdir((work + "/vlkr-repo-cache.zip").c_str()), 0);
  }
  {
    SCOPED_TRACE("a folder cannot be added");
    // The walk lists the link by name, but opening it follows it to a target that does not exist.
    // Its name sorts before metalink.xml, so it is the first thing reached in that folder.
    const std::string link = cache + "/repo-b-vlkr-cache-111/dangling";
    ASSERT_EQ(::symlink("nowhere", link.c_str()), 0);
    const std::string text = run({"repo-a-vlkr-cache", "repo-b-vlkr-cache"}, &err);
    EXPECT_EQ(err.text(), "failed to add " + cache +
                              "/repo-b-vlkr-cache-111 to archive: failed to open " + link +
                              ": open " + link + ": No such file or directory");
    EXPECT_EQ(text.find("DNF cache archive created"), std::string::npos);
    // The partial archive stays, finished as far as it got.
    const auto z = readZip(work + "/vlkr-repo-cache.zip");
    expectWellFormed(z);
    // Two complete repo-a folders give 4 + 4 entries, then come the repo-b folder entry and the
    // dangling one, 10 in all. The failing file has an entry because its header is started before
    // the source is opened.
    ASSERT_EQ(z.names().size(), 10u);
    EXPECT_EQ(z.names()[8], "repo-b-vlkr-cache-111/");
    EXPECT_EQ(z.names()[9], "repo-b-vlkr-cache-111/dangling");
  }
}

// The package members in the working directory.
class AirgapPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(tmp / "vlkr-server-cache.repo", "[repo-a]\nname=A\n");
    writeFile(tmp / "satellite_repositories.json", sampleData(200000));
    writeFile(tmp / "vlkr-repo-cache.zip", sampleData(5000, 9));
  }
  // Both freshness flags are set, so these tests get past that check and exercise the handling of
  // the files themselves. The package is written to the current directory, hence inDir.
  std::string run(Error* err) {
    std::string text;
    inDir(tmp.path(), [&] { text = captured([&] { *err = createAirgapPackage({true, true}); }); });
    return text;
  }
  TempDir tmp;
};

TEST_F(AirgapPackageTest, PacksTheThreeMembersUnderAirgap) {
  writeFile(tmp / "vlkr-rhel-metadata.zip", std::string(100000, 'o'));  // replaced in place
  Error err;
  EXPECT_EQ(run(&err),
            "\nCreating final airgap package: vlkr-rhel-metadata.zip...\n"
            "Airgap package created: " +
                tmp.path() +
                "/vlkr-rhel-metadata.zip\n"
                "\nThis package contains everything needed for air-gapped RHEL systems:\n"
                "  - vlkr-server-cache.repo (repository configuration)\n"
                "  - satellite_repositories.json (repository metadata JSON)\n"
                "  - vlkr-repo-cache.zip (DNF cache data)\n");
  ASSERT_TRUE(err.ok()) << err.text();
  const std::string zip = tmp / "vlkr-rhel-metadata.zip";
  const auto z = readZip(zip);
  expectWellFormed(z);
  // The order is fixed by the builder, not alphabetical: sorted names would put
  // satellite_repositories.json first. There is no separate entry for the airgap/ folder.
  EXPECT_EQ(z.names(), (std::vector<std::string>{"airgap/vlkr-server-cache.repo",
                                                 "airgap/satellite_repositories.json",
                                                 "airgap/vlkr-repo-cache.zip"}));
  expectUnzipAccepts(zip);
  // The sources lie directly in the temp directory, so the airgap/ prefix has to be taken off the
  // entry names to find them.
  expectPythonMatchesSources(zip, tmp.path(), "airgap/");
}

TEST_F(AirgapPackageTest, MissingMemberLeavesTheOlderPackage) {
  writeFile(tmp / "vlkr-rhel-metadata.zip", "older package");
  // Each round removes one member and writes it back at the end, so exactly one is absent at a
  // time and the error must name that one.
  for (const std::string name :
       {"satellite_repositories.json", "vlkr-server-cache.repo", "vlkr-repo-cache.zip"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::unlink((tmp / name).c_str()), 0);
    Error err;
    EXPECT_EQ(run(&err), "\nCreating final airgap package: vlkr-rhel-metadata.zip...\n");
    EXPECT_EQ(err.text(), "required file not found: " + name);
    EXPECT_TRUE(err.cause().ok());  // no cause attached
    // All members are checked before the output is opened for writing; with the steps swapped, the
    // older package would already be truncated here.
    EXPECT_EQ(readFile(tmp / "vlkr-rhel-metadata.zip"), "older package");
    writeFile(tmp / name, "back");
  }
}

// A member that exists but cannot be read passes the check and fails when
// it is added; the partial package stays.
TEST_F(AirgapPackageTest, UnreadableMembers) {
  {
    SCOPED_TRACE("status fails without ENOENT: a link loop");
    ASSERT_EQ(::unlink((tmp / "satellite_repositories.json").c_str()), 0);
    // A link to itself makes every lookup fail with ELOOP. Only a file that does not exist counts
    // as "not found", so this one is reported later, by the step that adds it.
    ASSERT_EQ(
        ::symlink("satellite_repositories.json", (tmp / "satellite_repositories.json").c_str()), 0);
    Error err;
    const std::string text = run(&err);
    EXPECT_EQ(err.text(),
              "failed to add satellite_repositories.json to package: failed to open "
              "satellite_repositories.json: open satellite_repositories.json: Too many levels of "
              "symbolic links");
    EXPECT_EQ(text.find("Airgap package created"), std::string::npos);
    const auto z = readZip(tmp / "vlkr-rhel-metadata.zip");
    expectWellFormed(z);
    // Unlike the cache archive's dangling file, the failing member leaves no entry here: it is
    // opened before its header is started.
    EXPECT_EQ(z.names(), (std::vector<std::string>{"airgap/vlkr-server-cache.repo"}));
  }
  {
    SCOPED_TRACE("permission denied, as an ordinary user");
    ::chmod((tmp / "vlkr-server-cache.repo").c_str(), 0600);
    ::unlink((tmp / "vlkr-rhel-metadata.zip").c_str());
    // Root would read the file despite mode 0600, so the build runs as an ordinary user. The
    // package left by the block above is removed first, since that user might not be allowed to
    // overwrite it.
    const std::string got = runAsNobody([&] {
      Error err;
      inDir(tmp.path(), [&] { captured([&] { err = createAirgapPackage({true, true}); }); });
      return err.text();
    });
    EXPECT_EQ(
        got,
        "failed to add vlkr-server-cache.repo to package: failed to open vlkr-server-cache.repo: "
        "open vlkr-server-cache.repo: Permission denied");
    const auto z = readZip(tmp / "vlkr-rhel-metadata.zip");
    expectWellFormed(z);
    // The unreadable file is the first member, so the package is closed with no entries, yet is
    // still a valid archive.
    EXPECT_TRUE(z.names().empty());
  }
}

// An output directory with patch folders and look-alikes.
class PatchArchiveTest : public ::testing::Test {
 protected:
  // Only "PCH-100" and "PCH-" qualify: the prefix is case-sensitive and may stand alone. Mode 0777
  // lets the ordinary user of a later test delete what is inside the folders.
  void SetUp() override {
    for (const std::string d : {"PCH-100", "PCH-", "pch-200", "Pch-300", "other"}) {
      makeDir(tmp / d, 0777);
      makeDir(tmp / (d + "/0"), 0777);
      writeFile(tmp / (d + "/0/" + d + ".rpm"), sampleData(180000));
    }
    writeFile(tmp / "PCH-file", "plain file");
    ASSERT_EQ(::symlink("other", (tmp / "PCH-link").c_str()), 0);
  }
  // Returns the printed text and stores the call's result in ok as a side effect, so ok has to be
  // read after run().
  std::string run() {
    return captured([&] { ok = compressPatchDirectories(tmp.path()); });
  }
  TempDir tmp;
  bool ok = false;  // what the last run() returned
};

TEST_F(PatchArchiveTest, PacksPatchFoldersThenRemovesThem) {
  writeFile(tmp / "vlkr-patches.zip", std::string(300000, 'o'));  // an earlier job's archive
  EXPECT_EQ(run(),
            "\nCompressing 2 patch directories into vlkr-patches.zip...\n"
            "[OK] Patch archive created: " +
                tmp.path() + "/vlkr-patches.zip (2 directories compressed)\n");
  EXPECT_TRUE(ok);
  const std::string zip = tmp / "vlkr-patches.zip";
  const auto z = readZip(zip);
  expectWellFormed(z);
  EXPECT_EQ(z.names(), (std::vector<std::string>{"PCH-/", "PCH-/0/", "PCH-/0/PCH-.rpm", "PCH-100/",
                                                 "PCH-100/0/", "PCH-100/0/PCH-100.rpm"}));
  // The source folder is already gone, so the content is compared with sampleData generated again
  // for the same size.
  EXPECT_EQ(z.local("PCH-100/0/PCH-100.rpm")->content, sampleData(180000));
  expectUnzipAccepts(zip);
  EXPECT_FALSE(exists(tmp / "PCH-100"));
  EXPECT_FALSE(exists(tmp / "PCH-"));
  for (const std::string kept : {"pch-200", "Pch-300", "other", "PCH-file", "PCH-link"})
    EXPECT_TRUE(exists(tmp / kept)) << kept;
}

TEST_F(PatchArchiveTest, NothingToDo) {
  {
    SCOPED_TRACE("no patch folder");
    // A separate directory is needed because the fixture's own one already holds patch folders.
    TempDir empty;
    writeFile(empty / "vlkr-patches.zip", "older");
    writeFile(empty / "PCH-file", "x");
    EXPECT_EQ(captured([&] { ok = compressPatchDirectories(empty.path()); }),
              "No patch directories found to compress.\n");
    EXPECT_TRUE(ok);
    EXPECT_EQ(readFile(empty / "vlkr-patches.zip"), "older");
  }
  {
    SCOPED_TRACE("output directory cannot be listed");
    const std::string missing = tmp / "missing";
    EXPECT_EQ(captured([&] { ok = compressPatchDirectories(missing); }),
              "Error reading output directory for compression: open " + missing +
                  ": No such file or directory\n");
    // The block above left ok true, so false must come from this call. The listing error is
    // printed, whereas an output directory without patch folders counts as success.
    EXPECT_FALSE(ok);
  }
}

// A walk failure in the second of three folders: the first folder and the
// reached part of the second are archived, and no folder is removed.
TEST_F(PatchArchiveTest, WalkFailureKeepsEveryFolder) {
  makeDir(tmp / "PCH-200", 0777);
  writeFile(tmp / "PCH-200/a.rpm", "a");
  // Within PCH-100 the link sorts after 0/ and before c.rpm, so the walk archives 0/, fails at the
  // link and never reaches c.rpm.
  const std::string link = tmp / "PCH-100/b-dangling";
  ASSERT_EQ(::symlink("nowhere", link.c_str()), 0);
  writeFile(tmp / "PCH-100/c.rpm", "c");
  EXPECT_EQ(run(),
            "\nCompressing 3 patch directories into vlkr-patches.zip...\n"
            "  [ERROR] Failed to create vlkr-patches.zip: failed to add " +
                tmp.path() + "/PCH-100 to archive: failed to open " + link + ": open " + link +
                ": No such file or directory\n"
                "  Source directories were not deleted.\n");
  EXPECT_FALSE(ok);
  // Folders are taken in name order: PCH-, PCH-100 (failing), PCH-200.
  const auto z = readZip(tmp / "vlkr-patches.zip");
  expectWellFormed(z);
  EXPECT_EQ(z.names(), (std::vector<std::string>{"PCH-/", "PCH-/0/", "PCH-/0/PCH-.rpm", "PCH-100/",
                                                 "PCH-100/0/", "PCH-100/0/PCH-100.rpm",
                                                 "PCH-100/b-dangling"}));
  for (const std::string kept : {"PCH-", "PCH-100", "PCH-200"})
    EXPECT_TRUE(exists(tmp / kept)) << kept;
}

TEST_F(PatchArchiveTest, FailingEndOfArchiveKeepsEveryFolder) {
  // /dev/full can be opened, but every write to it fails with ENOSPC. With the .rpm files gone
  // only a few folder entries remain buffered, so the error first shows when the archive is
  // finished, after all folders were added without one.
  ASSERT_EQ(::symlink("/dev/full", (tmp / "vlkr-patches.zip").c_str()), 0);
  ::unlink((tmp / "PCH-100/0/PCH-100.rpm").c_str());
  ::unlink((tmp / "PCH-/0/PCH-.rpm").c_str());  // small enough to stay in the write buffer
  EXPECT_EQ(run(),
            "\nCompressing 2 patch directories into vlkr-patches.zip...\n"
            "  [ERROR] Failed to create vlkr-patches.zip: write " +
                tmp.path() +
                "/vlkr-patches.zip: No space left on device\n"
                "  Source directories were not deleted.\n");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(exists(tmp / "PCH-100"));
  EXPECT_TRUE(exists(tmp / "PCH-"));
}

// As an ordinary user a root-owned folder inside PCH-100 cannot be emptied:
// that removal is warned about, the other folder is still removed, and the
// final line counts both archived folders.
TEST_F(PatchArchiveTest, FailedRemovalIsWarnedAndOthersGoOn) {
  // Mode 0755 lets other users read the folder, so keep.rpm is still archived, but not unlink
  // anything in it.
  makeDir(tmp / "PCH-100/locked", 0755);
  writeFile(tmp / "PCH-100/locked/keep.rpm", "k");
  const std::string text = runAsNobody([&] { return run(); });
  // The message is matched by its start and its reason only; the path reported between them is
  // left open.
  const std::string warn = "  [WARN] Failed to delete directory " + tmp.path() + "/PCH-100: ";
  EXPECT_NE(text.find(warn), std::string::npos) << text;
  EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("[OK] Patch archive created: " + tmp.path() +
                             "/vlkr-patches.zip (2 directories compressed)\n"))
      << text;
  EXPECT_TRUE(exists(tmp / "PCH-100/locked/keep.rpm"));
  EXPECT_FALSE(exists(tmp / "PCH-"));
  expectWellFormed(readZip(tmp / "vlkr-patches.zip"));
}

TEST(CreateBatchZip, ArchiveThatCannotBeCreated) {
  TempDir tmp;
  // The source folder exists, so the only thing that can fail is opening the archive in a
  // directory that is not there.
  makeDir(tmp / "PCH-1");
  const std::string zip = tmp / "no-such-dir/vlkr-patches.zip";
  EXPECT_EQ(createBatchZip(zip, {tmp / "PCH-1"}, tmp.path()).text(),
            "failed to create zip file: open " + zip + ": No such file or directory");
}

TEST(CreateBatchZip, EmptyListGivesAnEmptyArchive) {
  TempDir tmp;
  // No sources is not an error: the file is still created and finished, so readers find a valid
  // archive without entries.
  ASSERT_TRUE(createBatchZip(tmp / "a.zip", {}, tmp.path()).ok());
  const auto z = readZip(tmp / "a.zip");
  expectWellFormed(z);
  EXPECT_TRUE(z.names().empty());
}

}  // namespace
}  // namespace vlkr
