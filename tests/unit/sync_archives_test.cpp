// The cache archive and the air-gap package: what they print, what they
// pack, how they fail and what each failure leaves on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive_test_support.h"
#include "common/files.h"
#include "sync/airgap_package.h"
#include "sync/cache_archive.h"

namespace vlkr {
namespace {

using namespace archive_test;  // the ZIP reader and the shared test helpers

// A cache dir with two repositories' folders and the things that must not be taken.
class CacheArchiveTest : public ::testing::Test {
 protected:
  // The matching folders for repo-a are the bare one and the one ending in -222; the upper-case
  // folder differs only in case, and other-repo-444 fits no label the tests use. The plain .solv
  // file and the symbolic link begin with the repo-a label too, so a scan that took whatever entry
  // has the right name would pick them up.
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
    // The target is relative to the cache dir, so the link leads to a real, matching folder. If
    // links were followed, the repo-a runs would print a further "Found:" line and pack the
    // content of -222 twice.
    ASSERT_EQ(::symlink("repo-a-vlkr-cache-222", (cache + "/repo-a-vlkr-cache-link").c_str()), 0);
  }

  // Runs the archive step with work as the working directory and returns what it printed; the
  // outcome goes out through result, since the return value is taken. The only root scanned is
  // cache, so tests that need other roots call createDnfCacheArchive themselves.
  std::string run(const std::vector<std::string>& labels, Result<bool>* result) {
    std::string text;
    inDir(work, [&] {
      text = captured([&] {
        *result = createDnfCacheArchive(vlkr_test::holdFolder(work).folder, labels, {cache});
      });
    });
    return text;
  }

  // tmp must stay declared before cache and work: members are initialised in declaration order and
  // both paths are built from it.
  ScratchDir tmp;
  const std::string cache = tmp / "dnf";
  const std::string work = tmp / "work";
};

// The label list puts repo-b first and names repo-a twice, yet three folders come out in name
// order, each once. One label can take several folders: repo-a-vlkr-cache matches the folder of
// exactly that name and the one that goes on with -222.
TEST_F(CacheArchiveTest, PacksEachMatchingFolderOnceInNameOrder) {
  Result<bool> wrote;
  // Duplicates and order of the list do not matter; case does.
  const std::string text =
      run({"repo-b-vlkr-cache", "repo-a-vlkr-cache", "repo-a-vlkr-cache"}, &wrote);
  ASSERT_OK(wrote);
  EXPECT_TRUE(wrote.value);
  // The whole output is compared, so the wording, the order of the folders and the count are all
  // pinned. The last line gives the full path of the archive, while the line before it has the
  // bare name.
  EXPECT_EQ(text, "\nScanning " + cache +
                      " for matching repository cache folders...\n"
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
  // Three folders with four names each make twelve entries, a folder's own entry coming before its
  // content. The order is that of the folder names, not of the full entry paths: "-" sorts before
  // "/", so sorting whole paths would put repo-a-vlkr-cache-222/ ahead of repo-a-vlkr-cache/.
  std::vector<std::string> want;
  for (const std::string d :
       {"repo-a-vlkr-cache", "repo-a-vlkr-cache-222", "repo-b-vlkr-cache-111"})
    for (const std::string n : {"/", "/metalink.xml", "/repodata/", "/repodata/repomd.xml"})
      want.push_back(d + n);
  EXPECT_EQ(z.names(), want);
  expectUnzipAccepts(zip);
  expectPythonMatchesSources(zip, cache);
  struct stat st;
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  // The archive must get the mode of an ordinary new file: with umask 022 that is 0666 & ~022 =
  // 0644, and the 0600 of a private temporary file would fail here. umask() can only be read by
  // setting it, so the lambda sets 0 and puts the old value straight back.
  EXPECT_EQ(
      st.st_mode & 0777, 0666 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

// Without a match nothing is written, and the package step then refuses the
// cache archive of an earlier run: it would cross the air gap as today's.
TEST_F(CacheArchiveTest, NoMatchKeepsTheOlderArchiveOutOfThePackage) {
  // All three members exist on disk, so the package step gets past its check for missing files and
  // only the cacheArchive flag can make it refuse.
  writeFile(work + "/vlkr-repo-cache.zip", "older archive");
  writeFile(work + "/vlkr-server-cache.repo", "[r]\n");
  writeFile(work + "/satellite_repositories.json", "[]");
  writeFile(work + "/vlkr-rhel-metadata.zip", "older package");
  // The first list is empty; the second has labels that fit nothing, Repo-A-vlkr-cache being the
  // case of neither repo-a nor REPO-A. Both must end the same way.
  for (const std::vector<std::string>& labels :
       {std::vector<std::string>{}, std::vector<std::string>{"Repo-A-vlkr-cache", "zzz"}}) {
    Result<bool> wrote;
    EXPECT_EQ(run(labels, &wrote), "\nScanning " + cache +
                                       " for matching repository cache folders...\n"
                                       "  No matching DNF cache folders found.\n");
    ASSERT_OK(wrote);
    // Finding no match is a success with the value false, not an error. That false is handed on
    // below as cacheArchive, which is how the package step learns that the archive on disk is not
    // from this run.
    EXPECT_FALSE(wrote.value);
    EXPECT_EQ(readFile(work + "/vlkr-repo-cache.zip"), "older archive");
    Error err;
    inDir(work, [&] {
      captured([&] {
        err = createAirgapPackage(vlkr_test::holdFolder(work).folder,
                                  {.repositoriesFile = true, .cacheArchive = wrote.value});
      });
    });
    EXPECT_EQ(err.text(),
              "vlkr-repo-cache.zip was not written by this run: no cache folder matched");
    EXPECT_EQ(readFile(work + "/vlkr-rhel-metadata.zip"), "older package");
    // The refusal comes before any checksum is written, so the older package does not gain a sum
    // file either.
    EXPECT_FALSE(exists(work + "/vlkr-rhel-metadata.zip.sha256"));
  }
}

// The three blocks share the work folder, so each one has to leave it without an archive and
// writable for the next.
TEST_F(CacheArchiveTest, Failures) {
  Result<bool> wrote;
  {
    SCOPED_TRACE("cache dir cannot be listed");
    const std::string missing = tmp / "nothing";
    inDir(work, [&] {
      captured([&] {
        wrote = createDnfCacheArchive(vlkr_test::holdFolder(work).folder, {"repo-a"}, {missing});
      });
    });
    // The path stands twice in the text: once from the step that failed, once from the open call
    // underneath.
    EXPECT_EQ(wrote.err.text(),
              "failed to read " + missing + ": open " + missing + ": No such file or directory");
    EXPECT_FALSE(exists(work + "/vlkr-repo-cache.zip"));
  }
  {
    SCOPED_TRACE("archive cannot be created: working directory not writable");
    ::chmod(work.c_str(), 0755);
    // Mode 0755 leaves write access to the owner alone. The call has to run as an unprivileged
    // user, because root passes permission checks and would create the archive. The result is kept
    // local and only its error text is returned for the comparison outside.
    const std::string got = runAsNobody([&] {
      Result<bool> r;
      inDir(work, [&] {
        captured([&] {
          r = createDnfCacheArchive(vlkr_test::holdFolder(work).folder, {"repo-a-vlkr-cache"},
                                    {cache});
        });
      });
      return r.err.text();
    });
    EXPECT_EQ(got,
              "failed to create vlkr-repo-cache.zip: open vlkr-repo-cache.zip: Permission denied");
    ::chmod(work.c_str(), 0777);
  }
  {
    SCOPED_TRACE("a folder in place of the archive");
    // A folder under the archive's name cannot be replaced by a file, which makes the step fail
    // even for a user who may write in work.
    makeDir(work + "/vlkr-repo-cache.zip");
    const std::string text = run({"repo-a-vlkr-cache"}, &wrote);
    EXPECT_EQ(wrote.err.text(),
              "failed to create vlkr-repo-cache.zip: open vlkr-repo-cache.zip: Is a directory");
    EXPECT_EQ(text.find("DNF cache archive created"), std::string::npos);
    EXPECT_TRUE(archive_test::temporariesIn(work).empty());
    // rmdir only removes an empty folder, so this also shows that nothing was put inside it.
    ASSERT_EQ(::rmdir((work + "/vlkr-repo-cache.zip").c_str()), 0);
  }
}

// dnf 4 (RHEL) and dnf5 (Fedora 41 and later) keep their caches under
// different roots: each root that exists is scanned in turn, each folder
// packed relative to its own root.
TEST_F(CacheArchiveTest, ScansEveryCacheRootThatExists) {
  const std::string dnf5 = tmp / "libdnf5";
  const std::string missing = tmp / "nothing";
  makeDir(dnf5);
  // repo-b-vlkr-cache-111 exists under both roots, but with different content: here repomd.xml
  // lies directly in the folder, under cache it lies in repodata/. The entry names in the archive
  // therefore tell which root a folder was taken from.
  for (const std::string d : {"repo-b-vlkr-cache-111", "repo-c-vlkr-cache-555"}) {
    makeDir(dnf5 + "/" + d);
    writeFile(dnf5 + "/" + d + "/repomd.xml", "dnf5 " + d);
  }
  const std::vector<std::string> labels = {"repo-b-vlkr-cache", "repo-c-vlkr-cache"};
  // text holds only the scan part of the output. The lines after it are the same for both cases,
  // as each ends with two matched folders, and are appended in the loop.
  const struct {
    const char* label;
    std::vector<std::string> roots;
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"only the dnf5 root exists",
       {missing, dnf5},
       "\nScanning " + dnf5 + " for matching repository cache folders...\n  Found: " + dnf5 +
           "/repo-b-vlkr-cache-111\n  Found: " + dnf5 + "/repo-c-vlkr-cache-555\n",
       {"repo-b-vlkr-cache-111/", "repo-b-vlkr-cache-111/repomd.xml", "repo-c-vlkr-cache-555/",
        "repo-c-vlkr-cache-555/repomd.xml"}},
      {"both exist; a name already taken is not packed twice",
       {cache, dnf5},
       "\nScanning " + cache + " for matching repository cache folders...\n  Found: " + cache +
           "/repo-b-vlkr-cache-111\n\nScanning " + dnf5 +
           " for matching repository cache folders...\n  Skipped: " + dnf5 +
           "/repo-b-vlkr-cache-111 (a folder of that name is already taken)\n  Found: " + dnf5 +
           "/repo-c-vlkr-cache-555\n",
       {"repo-b-vlkr-cache-111/", "repo-b-vlkr-cache-111/metalink.xml",
        "repo-b-vlkr-cache-111/repodata/", "repo-b-vlkr-cache-111/repodata/repomd.xml",
        "repo-c-vlkr-cache-555/", "repo-c-vlkr-cache-555/repomd.xml"}},
  };
  // The second case runs over the archive left by the first, so its list of names also shows that
  // the old entries are gone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Result<bool> wrote;
    std::string text;
    inDir(work, [&] {
      text = captured([&] {
        wrote = createDnfCacheArchive(vlkr_test::holdFolder(work).folder, labels, c.roots);
      });
    });
    ASSERT_OK(wrote);
    EXPECT_EQ(text, c.text +
                        "  Matched 2 folder(s). Creating vlkr-repo-cache.zip...\n"
                        "  DNF cache archive created: " +
                        work + "/vlkr-repo-cache.zip\n");
    const auto z = readZip(work + "/vlkr-repo-cache.zip");
    expectWellFormed(z);
    EXPECT_EQ(z.names(), c.names);
  }
  {
    SCOPED_TRACE("no root exists: the first one's error");
    Result<bool> wrote;
    const std::string text = captured([&] {
      inDir(work, [&] {
        wrote = createDnfCacheArchive(vlkr_test::holdFolder(work).folder, labels,
                                      {missing, tmp / "none"});
      });
    });
    // A root that does not exist gets no "Scanning" line while another one exists, as the first
    // case above shows. When none exists, the first root alone is announced and reported; the
    // second is not mentioned.
    EXPECT_EQ(text, "\nScanning " + missing + " for matching repository cache folders...\n");
    EXPECT_EQ(wrote.err.text(),
              "failed to read " + missing + ": open " + missing + ": No such file or directory");
  }
  {
    SCOPED_TRACE("a root that exists but cannot be read fails, even after a good one");
    ::chmod(dnf5.c_str(), 0);
    // Only a root that does not exist may be passed over. Here cache is readable and has a match
    // for repo-b, yet the denied dnf5 root fails the whole call instead of giving an archive that
    // silently lacks its folders. It runs as an unprivileged user because mode 0 does not stop
    // root.
    const std::string got = runAsNobody([&] {
      Result<bool> r;
      inDir(work, [&] {
        captured([&] {
          r = createDnfCacheArchive(vlkr_test::holdFolder(work).folder, labels, {cache, dnf5});
        });
      });
      return r.err.text();
    });
    ::chmod(dnf5.c_str(), 0755);
    EXPECT_EQ(got, "failed to read " + dnf5 + ": open " + dnf5 + ": Permission denied");
  }
}

// A folder that cannot be added fails the archive, whatever the link in it
// leads to when it leads out of the matched folder or to a FIFO; nothing is
// left but the earlier archive, untouched.
TEST_F(CacheArchiveTest, FolderThatCannotBeAddedLeavesTheEarlierArchive) {
  writeFile(tmp / "secret", "outside the cache");
  // Each target is tried as a link inside the repo-b folder, and reason is the tail of the error
  // it must give. The second target lies in a folder that is itself being packed and is refused
  // all the same: the boundary is the matched folder, not the cache root.
  const struct {
    const char* label;
    std::string target;
    std::string reason;
  } cases[] = {
      {"dangling", "nowhere", "No such file or directory"},
      {"to another repository's folder", "../repo-a-vlkr-cache/metalink.xml",
       "symbolic link leads outside " + cache + "/repo-b-vlkr-cache-111"},
      {"absolute, out of the cache", tmp / "secret",
       "symbolic link leads outside " + cache + "/repo-b-vlkr-cache-111"},
      {"to a FIFO, which would hold the walk", "zz-fifo", "links to a FIFO, not a regular file"},
  };
  // Opening a FIFO for reading waits for a writer, and none ever comes here, so a walk that opened
  // it would hang the test. The name zz-fifo sorts after link, and the error expected in each case
  // is the one about the link.
  ASSERT_EQ(::mkfifo((cache + "/repo-b-vlkr-cache-111/zz-fifo").c_str(), 0644), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(work + "/vlkr-repo-cache.zip", "earlier archive");
    const std::string link = cache + "/repo-b-vlkr-cache-111/link";
    ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
    Result<bool> wrote;
    // repo-a comes first in name order and can be added, so the failure strikes when part of the
    // new archive has already been put together. That is what gives the checks on the earlier
    // archive and on temporaries their weight.
    const std::string text = run({"repo-a-vlkr-cache", "repo-b-vlkr-cache"}, &wrote);
    EXPECT_EQ(wrote.err.text(), "failed to add " + cache +
                                    "/repo-b-vlkr-cache-111 to archive: failed to open " + link +
                                    ": open " + link + ": " + c.reason);
    EXPECT_EQ(text.find("DNF cache archive created"), std::string::npos);
    EXPECT_EQ(readFile(work + "/vlkr-repo-cache.zip"), "earlier archive");
    EXPECT_TRUE(archive_test::temporariesIn(work).empty());
    // The next round makes a link of the same name, and symlink() fails with EEXIST if this one is
    // still there.
    ASSERT_EQ(::unlink(link.c_str()), 0);
  }
}

// The package members in the working directory.
class AirgapPackageTest : public ::testing::Test {
 protected:
  // Also called directly by UnreadableMembers to put the members back between its cases, so it
  // must be able to run more than once in a test.
  void SetUp() override {
    writeFile(tmp / "vlkr-server-cache.repo", "[repo-a]\nname=A\n");
    writeFile(tmp / "satellite_repositories.json", sampleData(200000));
    writeFile(tmp / "vlkr-repo-cache.zip", sampleData(5000, 9));
  }
  // Runs the package step in the folder that holds the members and returns its output, with the
  // error going out through err. Unless a test says otherwise, both flagged members count as
  // written by this run.
  std::string run(Error* err, FreshMembers fresh = kAllFresh) {
    std::string text;
    inDir(tmp.path(), [&] {
      text = captured(
          [&] { *err = createAirgapPackage(vlkr_test::holdFolder(tmp.path()).folder, fresh); });
    });
    return text;
  }
  // The order is repositoriesFile, then cacheArchive. The .repo file has no flag here, so only its
  // presence is tested.
  static constexpr FreshMembers kAllFresh{true, true};
  ScratchDir tmp;
};

// The entries come in the same order as the printed list, and there is no entry for the airgap/
// folder itself.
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
  ASSERT_OK(err);
  const std::string zip = tmp / "vlkr-rhel-metadata.zip";
  const auto z = readZip(zip);
  expectWellFormed(z);
  EXPECT_EQ(z.names(), (std::vector<std::string>{"airgap/vlkr-server-cache.repo",
                                                 "airgap/satellite_repositories.json",
                                                 "airgap/vlkr-repo-cache.zip"}));
  expectUnzipAccepts(zip);
  expectPythonMatchesSources(zip, tmp.path(), "airgap/");
  // SetUp writes no checksum, and 0 is the status sha256sum ends with when the sums agree.
  EXPECT_EQ(archive_test::sha256sumCheck(tmp.path(), "vlkr-rhel-metadata.zip"), 0);
}

// A member this run did not write (an export that failed, no cache folder
// matched) keeps the package from being built; a missing file still says so.
TEST_F(AirgapPackageTest, MemberNotWrittenByThisRunLeavesTheOlderPackage) {
  writeFile(tmp / "vlkr-rhel-metadata.zip", "older package");
  writeFile(tmp / "vlkr-rhel-metadata.zip.sha256", "older sum");
  // The last case has both members stale and expects the repositories file to be named, which pins
  // the order of the two checks.
  const struct {
    FreshMembers fresh;
    std::string error;
  } cases[] = {
      {{false, true}, "satellite_repositories.json was not written by this run"},
      {{true, false}, "vlkr-repo-cache.zip was not written by this run: no cache folder matched"},
      {{false, false}, "satellite_repositories.json was not written by this run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Error err;
    EXPECT_EQ(run(&err, c.fresh), "\nCreating final airgap package: vlkr-rhel-metadata.zip...\n");
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(readFile(tmp / "vlkr-rhel-metadata.zip"), "older package");
    // The package and its sum must stay a pair; a new sum beside the older package would make a
    // good file look damaged.
    EXPECT_EQ(readFile(tmp / "vlkr-rhel-metadata.zip.sha256"), "older sum");
  }
  // A missing member is named before a stale one.
  ASSERT_EQ(::unlink((tmp / "vlkr-repo-cache.zip").c_str()), 0);
  // The missing file is the last of the three members, yet it is reported ahead of the stale
  // repositories file. Presence is thus checked for all members before freshness is looked at.
  Error err;
  run(&err, {false, false});
  EXPECT_EQ(err.text(), "required file not found: vlkr-repo-cache.zip");
}

// One member is missing at a time: each is written back at the end of its round, so the next error
// can only name the file just removed.
TEST_F(AirgapPackageTest, MissingMemberLeavesTheOlderPackage) {
  writeFile(tmp / "vlkr-rhel-metadata.zip", "older package");
  for (const std::string name :
       {"satellite_repositories.json", "vlkr-server-cache.repo", "vlkr-repo-cache.zip"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::unlink((tmp / name).c_str()), 0);
    Error err;
    EXPECT_EQ(run(&err), "\nCreating final airgap package: vlkr-rhel-metadata.zip...\n");
    EXPECT_EQ(err.text(), "required file not found: " + name);
    EXPECT_TRUE(err.cause().ok());  // no cause attached
    EXPECT_EQ(readFile(tmp / "vlkr-rhel-metadata.zip"), "older package");
    writeFile(tmp / name, "back");
  }
}

// A member that exists but cannot be read passes the check and fails when
// it is added; a link in a member's place is not followed. Nothing is left
// but the older package, untouched.
TEST_F(AirgapPackageTest, UnreadableMembers) {
  writeFile(tmp / "secret", "not a member");
  // The first case links the member to itself, so even asking for its status fails, and not with
  // "not found". The second link leads to a readable file and still expects the loop text, which
  // is what an open that refuses links reports (ELOOP).
  const struct {
    const char* label;
    const char* member;
    const char* target;  // a link in the member's place; null: the file made unreadable
    std::string reason;
  } cases[] = {
      {"status fails without ENOENT: a link loop", "satellite_repositories.json",
       "satellite_repositories.json", "Too many levels of symbolic links"},
      {"a link to a readable file", "vlkr-repo-cache.zip", "secret",
       "Too many levels of symbolic links"},
      {"permission denied, as an ordinary user", "vlkr-server-cache.repo", nullptr,
       "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The round before removed its member, so all three are written again; otherwise the step
    // would stop at "required file not found".
    SetUp();
    writeFile(tmp / "vlkr-rhel-metadata.zip", "older package");
    const std::string member = tmp / c.member;
    if (c.target) {
      ASSERT_EQ(::unlink(member.c_str()), 0);
      ASSERT_EQ(::symlink(c.target, member.c_str()), 0);
    } else {
      ::chmod(member.c_str(), 0600);
    }
    std::string text;
    // Mode 0600 shuts out users other than the owner, so the permission case needs another user
    // than the one running the test. The error and the output come back as one string, split at
    // the first "|"; the expected error contains none.
    const std::string got = runAsNobody([&] {
      Error err;
      text = run(&err);
      return err.text() + "|" + text;
    });
    const std::string want = std::string("failed to add ") + c.member +
                             " to package: failed to open " + c.member + ": open " + c.member +
                             ": " + c.reason;
    EXPECT_EQ(got.substr(0, got.find('|')), want);
    EXPECT_EQ(got.find("Airgap package created"), std::string::npos);
    EXPECT_EQ(readFile(tmp / "vlkr-rhel-metadata.zip"), "older package");
    EXPECT_TRUE(archive_test::temporariesIn(tmp.path()).empty());
    // Takes away the link itself, not its target. Left in place, it could lead the next SetUp to
    // write through it instead of making a fresh member.
    ASSERT_EQ(::unlink(member.c_str()), 0);
  }
}

}  // namespace
}  // namespace vlkr
