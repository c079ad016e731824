// The patch archive: what it prints, what it packs, how it fails and what
// each failure leaves on disk.
#include "patch/patch_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "archive/write_behind.h"
#include "archive_test_support.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/folder_lock.h"
#include "read_gate.h"

namespace vlkr::patch {
namespace {

using namespace archive_test;  // the ZIP reader and the shared test helpers

// An output directory with patch folders and look-alikes.
class PatchArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::tzset();  // reads the TZ of utc_
    plant(tmp.path());
  }
  static void plant(const std::string& dir) {
    for (const std::string d : {"PCH-100", "PCH-", "pch-200", "Pch-300", "other"}) {
      makeDir(dir + "/" + d, 0777);
      makeDir(dir + "/" + d + "/0", 0777);
      writeFile(dir + "/" + d + "/0/" + d + ".rpm", sampleData(180000));
    }
    writeFile(dir + "/PCH-file", "plain file");
    ASSERT_EQ(::symlink("other", (dir + "/PCH-link").c_str()), 0);
  }
  // An earlier job's archive and checksum, dated so that the note about
  // replacing it reads the same on every run (TZ is UTC in these tests).
  static void writeEarlierArchive(const std::string& dir,
                                  const std::string& content = "earlier archive") {
    writeFile(dir + "/vlkr-patches.zip", content);
    writeFile(dir + "/vlkr-patches.zip.sha256", "earlier sum");
    constexpr time_t kEarlier = 1767322800;  // 2026-01-02 03:00 UTC
    const struct timespec times[2] = {{kEarlier, 0}, {kEarlier, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/vlkr-patches.zip").c_str(), times, 0), 0);
  }
  static constexpr const char* kReplacing =
      "Note: replacing the existing vlkr-patches.zip (15 B, modified 2026-01-02 03:00)\n";
  // What compressPatchDirectories printed; ok_ holds what it returned.
  std::string run(const std::string& dir = "") {
    const auto held = holdFolder(dir.empty() ? tmp.path() : dir);
    return captured([&] { ok_ = compressPatchDirectories(held.folder); });
  }
  static std::string failureText(const std::string& error) {
    return std::string("\n") + kReplacing +
           "Compressing 2 patch directories into vlkr-patches.zip...\n"
           "  [ERROR] Failed to create vlkr-patches.zip: " +
           error + "\n  Source directories were not deleted.\n";
  }
  // Nothing changed by a failed run: the earlier archive and its checksum,
  // the folders, no temporary.
  static std::string leftUntouched(const std::string& dir) {
    std::string wrong;
    if (readFile(dir + "/vlkr-patches.zip") != "earlier archive") wrong += " archive changed;";
    if (readFile(dir + "/vlkr-patches.zip.sha256") != "earlier sum") wrong += " checksum changed;";
    for (const std::string kept : {"PCH-", "PCH-100/0/PCH-100.rpm"})
      if (!exists(dir + "/" + kept)) wrong += " " + kept + " removed;";
    if (!archive_test::temporariesIn(dir).empty()) wrong += " temporary left;";
    return wrong;
  }
  ScopedEnv utc_{"TZ", "UTC"};
  ScratchDir tmp;
  bool ok_ = false;
};

TEST_F(PatchArchiveTest, PacksPatchFoldersThenRemovesThem) {
  writeEarlierArchive(tmp.path(), std::string(300000, 'o'));
  EXPECT_EQ(run(),
            "\nNote: replacing the existing vlkr-patches.zip (293.0 KiB, modified 2026-01-02 "
            "03:00)\n"
            "Compressing 2 patch directories into vlkr-patches.zip...\n"
            "[OK] Patch archive created: " +
                tmp.path() + "/vlkr-patches.zip (2 directories compressed)\n");
  EXPECT_TRUE(ok_);
  const std::string zip = tmp / "vlkr-patches.zip";
  const auto z = readZip(zip);
  expectWellFormed(z);
  EXPECT_EQ(z.names(), (std::vector<std::string>{"PCH-/", "PCH-/0/", "PCH-/0/PCH-.rpm", "PCH-100/",
                                                 "PCH-100/0/", "PCH-100/0/PCH-100.rpm"}));
  EXPECT_EQ(z.local("PCH-100/0/PCH-100.rpm")->content, sampleData(180000));
  expectUnzipAccepts(zip);
  EXPECT_EQ(archive_test::sha256sumCheck(tmp.path(), "vlkr-patches.zip"), 0);
  const std::string sum = readFile(tmp / "vlkr-patches.zip.sha256");
  EXPECT_EQ(sum.size(), 64 + 2 + std::string("vlkr-patches.zip\n").size());
  EXPECT_EQ(sum.substr(64), "  vlkr-patches.zip\n");
  EXPECT_TRUE(archive_test::temporariesIn(tmp.path()).empty());
  EXPECT_FALSE(exists(tmp / "PCH-100"));
  EXPECT_FALSE(exists(tmp / "PCH-"));
  for (const std::string kept : {"pch-200", "Pch-300", "other", "PCH-file", "PCH-link"})
    EXPECT_TRUE(exists(tmp / kept)) << kept;
}

TEST_F(PatchArchiveTest, NothingToDo) {
  {
    SCOPED_TRACE("no patch folder");
    ScratchDir empty;
    writeFile(empty / "vlkr-patches.zip", "older");
    writeFile(empty / "PCH-file", "x");
    EXPECT_EQ(run(empty.path()), "No patch directories found to compress.\n");
    EXPECT_TRUE(ok_);  // not a failure
    EXPECT_EQ(readFile(empty / "vlkr-patches.zip"), "older");
  }
  {
    SCOPED_TRACE("output directory cannot be listed");
    // A working folder the user may enter but not read, as a run gets it.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string closed = tmp / "PCH-100";
    ASSERT_EQ(::chmod(closed.c_str(), 0311), 0);
    const std::string text = runAsNobody([&] {
      const auto held = holdFolder(closed);
      const std::string printed = captured([&] { ok_ = compressPatchDirectories(held.folder); });
      return printed + (ok_ ? "true" : "false");
    });
    EXPECT_EQ(text, "Error reading output directory for compression: open " + closed +
                        ": Permission denied\nfalse");
  }
}

// Folders that the run's catalogue does not name are packed all the same,
// but named first, the first ten of them, with those that hold no file.
TEST_F(PatchArchiveTest, NotesTheFoldersTheCatalogueDoesNotName) {
  const std::string head = "\nNote: also packing folders that this catalogue does not name: ";
  const struct {
    const char* label;
    std::set<std::string> catalogue;
    std::vector<std::string> emptyFolders;  // planted beside PCH-100 and PCH-
    std::string note;                       // "" for none
  } cases[] = {
      {"all named", {"PCH-100", "PCH-", "PCH-7"}, {}, ""},
      {"one left over", {"PCH-100"}, {}, head + "PCH-\n"},
      {"empty ones",
       {"PCH-100", "PCH-"},
       {"PCH-9002", "PCH-9003/0/1"},
       head + "PCH-9002 (empty), PCH-9003 (empty)\n"},
      {"more than ten",
       {},
       {"PCH-a", "PCH-b", "PCH-c", "PCH-d", "PCH-e", "PCH-f", "PCH-g", "PCH-h", "PCH-i"},
       head + "PCH-, PCH-100, PCH-a (empty), PCH-b (empty), PCH-c (empty), PCH-d (empty), PCH-e "
              "(empty), PCH-f (empty), PCH-g (empty), PCH-h (empty) and 1 more\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir work;
    plant(work.path());
    for (const std::string& d : c.emptyFolders) ASSERT_OK(makeDirs(work / d, 0755));
    const std::string text = captured(
        [&] { ok_ = compressPatchDirectories(holdFolder(work.path()).folder, &c.catalogue); });
    const size_t packed = 2 + c.emptyFolders.size();
    const std::string compress =
        "Compressing " + std::to_string(packed) + " patch directories into vlkr-patches.zip...\n";
    EXPECT_EQ(text.substr(0, text.find(compress)), c.note.empty() ? "\n" : c.note);
    EXPECT_TRUE(ok_);
    // Noted, and packed all the same.
    const auto z = readZip(work / "vlkr-patches.zip");
    for (const std::string& d : c.emptyFolders) EXPECT_NE(z.local(d + "/"), nullptr) << d;
  }
}

// A walk failure in the second of three folders: no archive replaces the
// earlier one, and no folder is removed. The error shows full paths, though
// the work goes through the folder's descriptor.
TEST_F(PatchArchiveTest, WalkFailureKeepsEveryFolder) {
  makeDir(tmp / "PCH-200", 0777);
  writeFile(tmp / "PCH-200/a.rpm", "a");
  const std::string link = tmp / "PCH-100/b-dangling";
  ASSERT_EQ(::symlink("nowhere", link.c_str()), 0);
  writeFile(tmp / "PCH-100/c.rpm", "c");
  writeEarlierArchive(tmp.path());
  EXPECT_EQ(run(), std::string("\n") + kReplacing +
                       "Compressing 3 patch directories into vlkr-patches.zip...\n"
                       "  [ERROR] Failed to create vlkr-patches.zip: failed to add " +
                       tmp.path() + "/PCH-100 to archive: failed to open " + link + ": open " +
                       link +
                       ": No such file or directory\n"
                       "  Source directories were not deleted.\n");
  EXPECT_FALSE(ok_);
  EXPECT_EQ(leftUntouched(tmp.path()), "");
  EXPECT_TRUE(exists(tmp / "PCH-200"));
}

// Another process holding the lock that a run takes on a folder, as a run
// working in that folder does, until the object goes.
class OtherRun {
 public:
  explicit OtherRun(const std::vector<std::string>& dirs) {
    if (::pipe(ready_) != 0 || ::pipe(done_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(done_[1]);  // so that the read below ends when the parent closes its end
      std::vector<FolderLock> held;
      for (const std::string& d : dirs) {
        auto lock = lockFolder(d);
        if (!lock.ok() || !lock.value.held) ::_exit(1);
        held.push_back(std::move(lock.value));
      }
      char c = 'x';
      if (::write(ready_[1], &c, 1) != 1 || ::read(done_[0], &c, 1) < 0) ::_exit(1);
      ::_exit(0);
    }
    char c;
    EXPECT_EQ(::read(ready_[0], &c, 1), 1) << "the other process took no lock";
  }
  ~OtherRun() {
    for (int fd : {ready_[0], ready_[1], done_[0], done_[1]}) ::close(fd);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  OtherRun(const OtherRun&) = delete;
  OtherRun& operator=(const OtherRun&) = delete;

 private:
  int ready_[2] = {-1, -1}, done_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// A patch folder that another run holds is neither packed nor removed; the
// run says so and counts as failed. The others are packed and removed.
TEST_F(PatchArchiveTest, FolderAnotherRunHoldsIsLeftAlone) {
  const std::string busy =
      "  [ERROR] Not packed: another run of velkaris-rhel-airgap is using "
      "this folder: ";
  {
    SCOPED_TRACE("one of two held");
    OtherRun other({tmp / "PCH-100"});
    EXPECT_EQ(run(), "\nCompressing 1 patch directories into vlkr-patches.zip...\n" + busy +
                         tmp.path() + "/PCH-100\n[OK] Patch archive created: " + tmp.path() +
                         "/vlkr-patches.zip (1 directories compressed)\n");
    EXPECT_FALSE(ok_);
    EXPECT_EQ(readZip(tmp / "vlkr-patches.zip").names(),
              (std::vector<std::string>{"PCH-/", "PCH-/0/", "PCH-/0/PCH-.rpm"}));
    EXPECT_FALSE(exists(tmp / "PCH-"));
    EXPECT_TRUE(readFile(tmp / "PCH-100/0/PCH-100.rpm") == sampleData(180000));
  }
  {
    SCOPED_TRACE("all held");
    makeDir(tmp / "PCH-200");
    OtherRun other({tmp / "PCH-100", tmp / "PCH-200"});
    writeEarlierArchive(tmp.path());
    EXPECT_EQ(run(), "\n" + busy + tmp.path() + "/PCH-100\n" + busy + tmp.path() + "/PCH-200\n");
    EXPECT_FALSE(ok_);
    EXPECT_EQ(readFile(tmp / "vlkr-patches.zip"), "earlier archive");
    EXPECT_TRUE(exists(tmp / "PCH-100/0/PCH-100.rpm"));
    EXPECT_TRUE(archive_test::temporariesIn(tmp.path()).empty());
  }
  // Once the other run has ended, the next run packs what it left.
  EXPECT_EQ(run(), std::string("\n") + kReplacing +
                       "Compressing 2 patch directories into vlkr-patches.zip...\n"
                       "[OK] Patch archive created: " +
                       tmp.path() + "/vlkr-patches.zip (2 directories compressed)\n");
  EXPECT_TRUE(ok_);
}

// Each folder is held only for its own packing and removal, so the others
// are free in between: held at the first read of PCH-2's file, the test
// takes PCH-0 (packed) and PCH-3 (not yet) as another run would, makes
// PCH-1 (packed) grow, adds a file beside the one being read, and puts a
// link in PCH-05's place. None of these may be removed, PCH-3 is not packed,
// PCH-4 goes as usual.
TEST_F(PatchArchiveTest, FoldersTakenOrChangedAfterTheCountAreKept) {
  ScratchDir dir;
  for (const std::string d : {"PCH-0", "PCH-05", "PCH-1", "PCH-2", "PCH-3", "PCH-4"}) {
    makeDir(dir / d);
    makeDir(dir / (d + "/0"));
    writeFile(dir / (d + "/0/a.rpm"), d);
  }
  std::vector<FileDescriptor> otherRun;  // the same lock, from another open of the folder
  const auto takeAsAnotherRun = [&](const std::string& d) {
    FileDescriptor fd(::open((dir / d).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_OK(lockOpenFolder(fd.get(), d));
    otherRun.push_back(std::move(fd));
  };
  const std::string grown = dir / "PCH-1/0/a.rpm", added = dir / "PCH-2/0/b.rpm";
  std::string printed;
  {
    ReadGate gate(dir / "PCH-2/0/a.rpm", 1, [&] {
      takeAsAnotherRun("PCH-0");
      takeAsAnotherRun("PCH-3");
      writeFile(grown, "PCH-1 and more");
      writeFile(added, "written while PCH-2 was packed");
      EXPECT_EQ(::rename((dir / "PCH-05").c_str(), (dir / "moved").c_str()), 0);
      EXPECT_EQ(::symlink("moved", (dir / "PCH-05").c_str()), 0);
    });
    if (!gate.ok()) GTEST_SKIP() << "no fanotify permission events here";
    printed = run(dir.path());
  }
  const std::string changed = ": it changed after it was packed; the archive holds it as it was\n";
  const std::string warn = "  [WARN] Failed to delete directory " + dir.path();
  EXPECT_EQ(printed,
            "\nCompressing 6 patch directories into vlkr-patches.zip...\n"
            "  [ERROR] Not packed: another run of velkaris-rhel-airgap is using this folder: " +
                dir.path() + "/PCH-3\n" + warn +
                "/PCH-0: another run of velkaris-rhel-airgap is using it now\n" + warn + "/PCH-05" +
                changed + warn + "/PCH-1" + changed + warn + "/PCH-2" + changed +
                "[OK] Patch archive created: " + dir.path() +
                "/vlkr-patches.zip (5 directories compressed)\n");
  EXPECT_FALSE(ok_);
  const auto z = readZip(dir / "vlkr-patches.zip");
  expectWellFormed(z);
  std::vector<std::string> names;
  for (const std::string d : {"PCH-0", "PCH-05", "PCH-1", "PCH-2", "PCH-4"})
    names.insert(names.end(), {d + "/", d + "/0/", d + "/0/a.rpm"});
  EXPECT_EQ(z.names(), names);
  EXPECT_EQ(z.local("PCH-1/0/a.rpm")->content, "PCH-1");
  EXPECT_EQ(readFile(grown), "PCH-1 and more");
  EXPECT_EQ(readFile(added), "written while PCH-2 was packed");
  EXPECT_EQ(readFile(dir / "PCH-0/0/a.rpm"), "PCH-0");
  EXPECT_EQ(readFile(dir / "PCH-3/0/a.rpm"), "PCH-3");
  EXPECT_FALSE(exists(dir / "PCH-4"));
  EXPECT_EQ(readFile(dir / "PCH-05/0/a.rpm"), "PCH-05");  // through the link, to "moved"
}

// A root run in a folder an ordinary user owns: a link planted in a patch
// folder is followed only to a file of that same folder; one leading
// anywhere else (the planted secret) fails the run, and nothing is removed.
TEST_F(PatchArchiveTest, LinksAreFollowedOnlyInsideTheirPatchFolder) {
  ScratchDir outside;
  writeFile(outside / "secret", "root's secret", 0600);
  const std::string inside = tmp.path() + "/PCH-100/0/PCH-100.rpm";
  const struct {
    const char* label;
    std::string target;
    bool refused;
  } cases[] = {
      {"absolute, to a secret", outside / "secret", true},
      {"relative, climbing out", "../../../" + outside.path().substr(1) + "/secret", true},
      {"to a sibling patch folder", "../../PCH-/0/PCH-.rpm", true},
      {"to the working directory", "../../PCH-file", true},
      {"relative, inside", "../0/PCH-100.rpm", false},
      {"absolute, inside", inside, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir work;
    plant(work.path());
    writeEarlierArchive(work.path());
    makeDir(work / "PCH-100/x", 0777);
    const std::string link = work / "PCH-100/x/x.rpm";
    std::string target = c.target;
    if (target == inside) target = work.path() + "/PCH-100/0/PCH-100.rpm";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    const std::string text = run(work.path());
    EXPECT_EQ(ok_, !c.refused);
    EXPECT_EQ(text.find("root's secret"), std::string::npos);
    if (c.refused) {
      EXPECT_EQ(text, failureText("failed to add " + work.path() +
                                  "/PCH-100 to archive: failed to open " + link + ": open " + link +
                                  ": symbolic link leads outside " + work.path() + "/PCH-100"));
      EXPECT_EQ(leftUntouched(work.path()), "");
    } else {
      const auto z = readZip(work / "vlkr-patches.zip");
      expectWellFormed(z);
      ASSERT_NE(z.local("PCH-100/x/x.rpm"), nullptr);
      EXPECT_EQ(z.local("PCH-100/x/x.rpm")->content, sampleData(180000));
      EXPECT_FALSE(exists(work / "PCH-100"));
    }
  }
}

// The archive and its checksum are renamed over links planted under their
// final names: the links' targets are never written.
TEST_F(PatchArchiveTest, LinksUnderTheFinalNamesAreReplaced) {
  ScratchDir outside;
  writeFile(outside / "victim", "must stay");
  writeFile(outside / "victim.sha256", "must stay too");
  ASSERT_EQ(::symlink((outside / "victim").c_str(), (tmp / "vlkr-patches.zip").c_str()), 0);
  ASSERT_EQ(
      ::symlink((outside / "victim.sha256").c_str(), (tmp / "vlkr-patches.zip.sha256").c_str()), 0);
  run();
  EXPECT_TRUE(ok_);
  EXPECT_EQ(readFile(outside / "victim"), "must stay");
  EXPECT_EQ(readFile(outside / "victim.sha256"), "must stay too");
  struct stat st;
  ASSERT_EQ(::lstat((tmp / "vlkr-patches.zip").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  expectWellFormed(readZip(tmp / "vlkr-patches.zip"));
  EXPECT_EQ(archive_test::sha256sumCheck(tmp.path(), "vlkr-patches.zip"), 0);
}

// A full disk, at each point where the archive can meet it: the earlier
// archive and its checksum stay, the temporary goes, no folder is removed.
// The disk is a small tmpfs of its own, filled to leave a measured gap.
TEST_F(PatchArchiveTest, FullDiskLeavesTheEarlierArchive) {
  // More than the output writer holds back, so that a write fails while
  // members are still being added.
  constexpr size_t kBig = 4 * vlkr::WriteBehind::kChunks * vlkr::WriteBehind::kChunkSize;
  auto plantAll = [](const std::string& dir) {
    // Many long names make the central directory span several pages.
    for (const std::string d : {"PCH-1", "PCH-2"}) {
      makeDir(dir + "/" + d, 0777);
      for (int i = 0; i < 60; ++i)
        writeFile(dir + "/" + d + "/" + std::string(100, 'n') + std::to_string(i) + ".rpm",
                  sampleData(300, i));
    }
    writeFile(dir + "/PCH-2/big.rpm", sampleData(kBig));
    makeDir(dir + "/PCH-", 0777);
    writeFile(dir + "/PCH-/0.rpm", "kept");
    makeDir(dir + "/PCH-100", 0777);
    makeDir(dir + "/PCH-100/0", 0777);
    writeFile(dir + "/PCH-100/0/PCH-100.rpm", "kept");
  };
  // Where the central directory begins and how long the archive is, from a
  // run on an ordinary disk.
  ScratchDir probe;
  plantAll(probe.path());
  std::vector<std::string> dirs;
  for (const std::string d : {"PCH-", "PCH-1", "PCH-100", "PCH-2"}) dirs.push_back(probe / d);
  ASSERT_OK(createBatchZip(probe / "a.zip", dirs, probe.path()));
  const uint64_t cdStart = readZip(probe / "a.zip").end.cdStart;
  const uint64_t size = readFile(probe / "a.zip").size();
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  ASSERT_GT(size / page, cdStart / page + 1) << "central directory spans too few pages";

  const struct {
    const char* label;
    uint64_t freePages;
    std::string wantError;  // how the error after "Failed to create vlkr-patches.zip: " begins
  } cases[] = {
      {"mid-archive", 1, "failed to add "},
      {"at the end of the archive", cdStart / page + 1, "write %s/vlkr-patches.zip: "},
      {"at its checksum", (size + page - 1) / page, "write %s/vlkr-patches.zip.sha256: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir mnt;
    const int tmpfsKiB = static_cast<int>(3 * kBig / 1024);
    const std::string got = archive_test::runOnSmallTmpfs(mnt.path(), tmpfsKiB, [&] {
      plantAll(mnt.path());
      writeEarlierArchive(mnt.path());
      std::string e = archive_test::fillLeavingPages(mnt.path(), static_cast<int>(c.freePages));
      if (!e.empty()) return e;
      bool ok = true;
      const auto held = holdFolder(mnt.path());
      const std::string text = captured([&] { ok = compressPatchDirectories(held.folder); });
      return text + (ok ? "true" : "false") + "|" + leftUntouched(mnt.path());
    });
    std::string want = c.wantError;
    if (const size_t p = want.find("%s"); p != std::string::npos) want.replace(p, 2, mnt.path());
    const std::string head = std::string("\n") + kReplacing +
                             "Compressing 4 patch directories into vlkr-patches.zip...\n"
                             "  [ERROR] Failed to create vlkr-patches.zip: " +
                             want;
    EXPECT_EQ(got.substr(0, head.size()), head) << got;
    EXPECT_NE(got.find("No space left on device\n  Source directories were not deleted.\nfalse|"),
              std::string::npos)
        << got;
    EXPECT_TRUE(got.ends_with("false|")) << got;
  }
}

// Writes past the process's file-size limit fail like a full disk.
TEST_F(PatchArchiveTest, FileSizeLimitLeavesTheEarlierArchive) {
  writeEarlierArchive(tmp.path());
  const std::string got = archive_test::runWithFileSizeLimit(rlim_t{64} * 1024, [&] {
    const std::string printed = run();
    return printed + (ok_ ? "true" : "false") + "|" + leftUntouched(tmp.path());
  });
  EXPECT_NE(got.find("  [ERROR] Failed to create vlkr-patches.zip: "), std::string::npos) << got;
  EXPECT_NE(got.find("write " + tmp.path() + "/vlkr-patches.zip: File too large\n"),
            std::string::npos)
      << got;
  EXPECT_TRUE(got.ends_with("  Source directories were not deleted.\nfalse|")) << got;
}

// As an ordinary user a root-owned folder inside PCH-100 cannot be emptied:
// that removal is warned about, the other folder is still removed, and the
// final line counts both archived folders.
TEST_F(PatchArchiveTest, FailedRemovalIsWarnedAndOthersGoOn) {
  makeDir(tmp / "PCH-100/locked", 0755);
  writeFile(tmp / "PCH-100/locked/keep.rpm", "k");
  const std::string text = runAsNobody([&] {
    const std::string printed = run();
    return printed + (ok_ ? "true" : "false");
  });
  const std::string warn = "  [WARN] Failed to delete directory " + tmp.path() + "/PCH-100: ";
  EXPECT_NE(text.find(warn), std::string::npos) << text;
  EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("[OK] Patch archive created: " + tmp.path() +
                             "/vlkr-patches.zip (2 directories compressed)\ntrue"))
      << text;
  EXPECT_TRUE(exists(tmp / "PCH-100/locked/keep.rpm"));
  EXPECT_FALSE(exists(tmp / "PCH-"));
  expectWellFormed(readZip(tmp / "vlkr-patches.zip"));
}

// A patch name of many long parts: each part fits a file name, the whole
// path does not fit a system call. The walk, the archive and the removal
// go through open folders and do not care.
TEST_F(PatchArchiveTest, DeepTreeIsArchivedAndRemoved) {
  std::string rel = "PCH-1";
  {
    ASSERT_EQ(::mkdir((tmp / rel).c_str(), 0777), 0);
    const DeepFolder deep = makeDeepFolder(tmp / rel, 0777);
    ASSERT_TRUE(deep.fd.valid());
    rel += deep.rel;
    const FileDescriptor f(::openat(deep.fd.get(), "deep.rpm", O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(f.valid());
    ASSERT_EQ(::write(f.get(), "deep", 4), 4);
  }
  ASSERT_GT(rel.size(), 4096u);
  EXPECT_EQ(run(),
            "\nCompressing 3 patch directories into vlkr-patches.zip...\n"
            "[OK] Patch archive created: " +
                tmp.path() + "/vlkr-patches.zip (3 directories compressed)\n");
  EXPECT_TRUE(ok_);
  const auto z = readZip(tmp / "vlkr-patches.zip");
  expectWellFormed(z);
  ASSERT_NE(z.local(rel + "/deep.rpm"), nullptr);
  EXPECT_EQ(z.local(rel + "/deep.rpm")->content, "deep");
  archive_test::expectPythonReads(tmp / "vlkr-patches.zip", z.names().size());
  EXPECT_FALSE(exists(tmp / "PCH-1"));
}

// Removing a patch folder removes the links in it, never what they lead to,
// also when a folder was swapped for a link.
TEST(RemoveTree, RemovesLinksNotWhatTheyLeadTo) {
  ScratchDir tmp;
  makeDir(tmp / "elsewhere");
  writeFile(tmp / "elsewhere/keep", "keep");
  makeDir(tmp / "PCH-1");
  makeDir(tmp / "PCH-1/0");
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "PCH-1/0/to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("../../elsewhere/keep", (tmp / "PCH-1/0/to-file").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "PCH-2").c_str()), 0);
  EXPECT_OK(removeTree(tmp / "PCH-1"));
  EXPECT_OK(removeTree(tmp / "PCH-2"));
  EXPECT_FALSE(exists(tmp / "PCH-1"));
  EXPECT_FALSE(exists(tmp / "PCH-2"));
  EXPECT_EQ(readFile(tmp / "elsewhere/keep"), "keep");
}

// Removal enters no more levels than the archive walk does: a tree at the
// limit goes entirely; below the limit nothing is entered, and the error
// names the first thing too deep.
TEST(RemoveTree, DepthLimit) {
  for (const size_t levels : {kMaxTreeDepth, kMaxTreeDepth + 1}) {
    SCOPED_TRACE(levels);
    ScratchDir tmp;
    std::string rel = "PCH-1";
    makeDir(tmp / rel);
    for (size_t i = 2; i < levels; ++i) {
      rel += "/d";
      makeDir(tmp / rel);
    }
    writeFile(tmp / rel + "/f", "bottom");
    if (levels == kMaxTreeDepth) {
      EXPECT_OK(removeTree(tmp / "PCH-1"));
      EXPECT_FALSE(exists(tmp / "PCH-1"));
    } else {
      EXPECT_EQ(removeTree(tmp / "PCH-1").text(),
                "refusing path deeper than 64 folders: " + (tmp / rel) + "/f");
      EXPECT_TRUE(exists(tmp / rel + "/f"));
    }
  }
}

TEST(CreateBatchZip, ArchiveThatCannotBeCreated) {
  ScratchDir tmp;
  makeDir(tmp / "PCH-1");
  const std::string zip = tmp / "no-such-dir/vlkr-patches.zip";
  EXPECT_EQ(createBatchZip(zip, {tmp / "PCH-1"}, tmp.path()).text(),
            "failed to create zip file: open " + zip + ": No such file or directory");
}

TEST(CreateBatchZip, EmptyListGivesAnEmptyArchive) {
  ScratchDir tmp;
  ASSERT_OK(createBatchZip(tmp / "a.zip", {}, tmp.path()));
  EXPECT_EQ(archive_test::sha256sumCheck(tmp.path(), "a.zip"), 0);
  const auto z = readZip(tmp / "a.zip");
  expectWellFormed(z);
  EXPECT_TRUE(z.names().empty());
}

}  // namespace
}  // namespace vlkr::patch
