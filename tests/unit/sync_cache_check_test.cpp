// The cache check after the cache commands: which repositories have a cache
// dnf can open offline, and the line that says so in place of "Done!".
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "sync/cache_check.h"
#include "test_support.h"

namespace vlkr {
namespace {

using namespace vlkr_test;  // the shared helpers, by their own names

// Two cache roots, as on a host with both dnf 4 and dnf5.
class CacheCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeDir(dnf);
    makeDir(dnf5);
  }
  // A cache folder as makecache leaves it: repodata/repomd.xml with content.
  static void cacheFolder(const std::string& path, const std::string& repomd = "<repomd/>") {
    makeDir(path);
    makeDir(path + "/repodata");
    writeFile(path + "/repodata/repomd.xml", repomd);
  }
  CacheAccount check(const std::vector<std::string>& ids) {
    return checkRepositoryCaches(ids, {dnf, dnf5});
  }

  ScratchDir tmp;
  const std::string dnf = tmp / "dnf";
  const std::string dnf5 = tmp / "libdnf5";
};

TEST_F(CacheCheckTest, OnlyAFolderTheArchiveTakesWithRepomdCounts) {
  cacheFolder(dnf + "/ok-vlkr-cache-0123456789abcdef");
  makeDir(dnf + "/failed-vlkr-cache-0123456789abcdef");  // what a failed makecache leaves
  cacheFolder(dnf + "/empty-repomd-vlkr-cache-01", "");
  cacheFolder(tmp / "elsewhere");
  // Links are not followed, as the archive packs none of their content.
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (dnf + "/linked-vlkr-cache-01").c_str()), 0);
  makeDir(dnf + "/linked-repodata-vlkr-cache-01");
  ASSERT_EQ(::symlink((tmp / "elsewhere/repodata").c_str(),
                      (dnf + "/linked-repodata-vlkr-cache-01/repodata").c_str()),
            0);
  makeDir(dnf + "/linked-repomd-vlkr-cache-01");
  makeDir(dnf + "/linked-repomd-vlkr-cache-01/repodata");
  ASSERT_EQ(::symlink((tmp / "elsewhere/repodata/repomd.xml").c_str(),
                      (dnf + "/linked-repomd-vlkr-cache-01/repodata/repomd.xml").c_str()),
            0);
  cacheFolder(dnf + "/OK-CASE-vlkr-cache-01");  // case matters
  // The dnf5 root counts as well, but a name already taken under the first
  // root is not taken again: its empty folder there is what gets packed.
  cacheFolder(dnf5 + "/dnf5-vlkr-cache-0123456789abcdef");
  makeDir(dnf + "/twice-vlkr-cache-01");
  cacheFolder(dnf5 + "/twice-vlkr-cache-01");
  // A folder of a longer id does not count for the shorter one it begins with.
  cacheFolder(dnf + "/a-vlkr-cache-b-vlkr-cache-01");

  const CacheAccount account = check(
      {"a-vlkr-cache", "a-vlkr-cache-b-vlkr-cache", "dnf5-vlkr-cache", "empty-repomd-vlkr-cache",
       "failed-vlkr-cache", "linked-repodata-vlkr-cache", "linked-repomd-vlkr-cache",
       "linked-vlkr-cache", "ok-case-vlkr-cache", "ok-vlkr-cache", "twice-vlkr-cache"});
  EXPECT_EQ(account.repositories, 11u);
  EXPECT_EQ(account.missing, (std::vector<std::string>{
                                 "a-vlkr-cache", "empty-repomd-vlkr-cache", "failed-vlkr-cache",
                                 "linked-repodata-vlkr-cache", "linked-repomd-vlkr-cache",
                                 "linked-vlkr-cache", "ok-case-vlkr-cache", "twice-vlkr-cache"}));
  EXPECT_EQ(account.cached(), 3u);
  EXPECT_FALSE(account.complete());
  EXPECT_FALSE(account.none());
  EXPECT_OK(account.scanErr);
}

TEST_F(CacheCheckTest, RootsThatCannotBeRead) {
  cacheFolder(dnf5 + "/r-vlkr-cache-01");
  ASSERT_EQ(::rmdir(dnf.c_str()), 0);  // a missing root is passed over
  CacheAccount account = check({"r-vlkr-cache"});
  EXPECT_TRUE(account.complete());
  EXPECT_OK(account.scanErr);

  ASSERT_OK(removeTree(dnf5));
  account = check({"r-vlkr-cache", "s-vlkr-cache"});
  EXPECT_TRUE(account.none());
  EXPECT_EQ(account.missing.size(), 2u);
  EXPECT_EQ(account.scanErr.text(),
            "failed to read " + dnf + ": open " + dnf + ": No such file or directory");
}

TEST(CacheAccountLine, SaysWhatThePackageWillHold) {
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i)
    twelve.push_back(std::string("r").append(std::to_string(i)).append("-vlkr-cache"));
  const struct {
    const char* label;
    CacheAccount account;
    std::string line;
  } cases[] = {
      {"complete", {2, {}, {}}, "\nDone! Repository cache has been refreshed.\n"},
      {"one missing",
       {2, {"baseos-vlkr-cache"}, {}},
       "\nWarning: the metadata cache is incomplete: 1 of 2 repositories have no cache: "
       "baseos-vlkr-cache\n"},
      {"names from the server made visible",
       {3, {"a\x1b[2J-vlkr-cache", "b-vlkr-cache"}, {}},
       "\nWarning: the metadata cache is incomplete: 2 of 3 repositories have no cache: "
       "a\\x1b[2J-vlkr-cache, b-vlkr-cache\n"},
      {"the first ten named",
       {13, twelve, {}},
       "\nWarning: the metadata cache is incomplete: 12 of 13 repositories have no cache: "
       "r1-vlkr-cache, r2-vlkr-cache, r3-vlkr-cache, r4-vlkr-cache, r5-vlkr-cache, "
       "r6-vlkr-cache, r7-vlkr-cache, r8-vlkr-cache, r9-vlkr-cache, r10-vlkr-cache and 2 more\n"},
      {"none",
       {2, {"a", "b"}, {}},
       "\nError: no repository cache was built; no air-gap package was made\n"},
      {"no repository at all",
       {0, {}, {}},
       "\nError: no repository cache was built; no air-gap package was made\n"},
      {"none, with the reason the cache could not be read",
       {1, {"a"}, Error::make("failed to read /var/cache/dnf: Permission denied")},
       "\nError: no repository cache was built; no air-gap package was made\n"
       "  failed to read /var/cache/dnf: Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(captured([&] { printCacheAccount(c.account); }), c.line);
  }
}

}  // namespace
}  // namespace vlkr
