// Job 1 writes and reads its files in the folder the run locked, through its
// descriptor, whatever the process's working directory is by then: each
// writer runs here with the working directory moved to a decoy folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "common/files.h"
#include "config/credentials_key.h"
#include "config/satellite_config.h"
#include "sync/airgap_package.h"
#include "sync/cache_archive.h"
#include "sync/export_files.h"
#include "test_support.h"

namespace vlkr {
namespace {

// Runs a table of writers in sequence against one locked scratch folder while the process stands
// in another. After each call the test looks for the expected files by absolute path, and at the
// end the decoy must be empty, so a relative open shows up there. The steps share state on disk:
// the read-back loads what the credentials step saved.
TEST(WorkFolder, Job1FilesGoThroughTheLockedFolderNotTheWorkingDirectory) {
  vlkr_test::ScratchDir scratch{"vlkr-folder"};
  const std::string work = scratch.path() + "/work", decoy = scratch.path() + "/decoy";
  const std::string cache = scratch.path() + "/cache";
  for (const std::string& d : {work, decoy, cache, cache + "/repo-a-vlkr-cache-1"})
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
  vlkr_test::writeFile(cache + "/repo-a-vlkr-cache-1/repomd.xml", "<repomd/>");
  const vlkr_test::ScopedEnv key{config::kKeyEnv, std::string(64, 'a')};
  // Must stay alive through the loop, because folder carries only the raw descriptor number that
  // held.lock owns.
  const vlkr_test::HeldFolder held = vlkr_test::holdFolder(work);
  const WorkFolder& folder = held.folder;
  const std::vector<std::string> repos = {R"({"label":"repo-a","name":"A","url":"u"})"};

  // In the order the job makes them: each one after needs those before it.
  const struct {
    const char* name;
    std::function<Error()> call;
    std::vector<std::string> files;
  } writers[] = {
      {"repositories file",
       [&] { return saveRepositoriesToFile(folder, repos); },
       {kRepositoriesFile}},
      {"repo file", [&] { return saveRepoFile(folder, repos, {}); }, {kRepoFile}},
      {"credentials",
       [&] {
         return config::SaveConfig(folder, {"https://s", "u", "p"});
       },
       {config::kConfigFile}},
      {"credentials read back",
       [&] {
         const Result<config::SatelliteConfig> cfg = config::LoadConfig(folder);
         if (cfg.ok() && !config::ConfigFileExists(folder)) return Error::make("not seen");
         // A load failure comes back as cfg.err; a successful load with another password becomes
         // an error too.
         return cfg.ok() && cfg.value.Password != "p" ? Error::make("other password") : cfg.err;
       },
       {}},
      {"cache archive",
       [&] {
         // False without an error would pass EXPECT_OK, so it is turned into a failure.
         const Result<bool> wrote = createDnfCacheArchive(folder, {"repo-a-vlkr-cache"}, {cache});
         return wrote.ok() && !wrote.value ? Error::make("nothing matched") : wrote.err;
       },
       {kCacheArchiveName}},
      {"air-gap package and its checksum",
       [&] {
         return createAirgapPackage(folder, {true, true});
       },
       {"vlkr-rhel-metadata.zip", "vlkr-rhel-metadata.zip.sha256"}},
  };
  // Declared after scratch and so destroyed first: the old working directory is back before the
  // scratch tree is removed.
  const vlkr_test::ChangeDir elsewhere(decoy);
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    Error err;
    vlkr_test::captured([&] { err = w.call(); });
    // Not ASSERT_OK, so the remaining writers still run after one fails.
    EXPECT_OK(err);
    for (const std::string& f : w.files) EXPECT_TRUE(vlkr_test::exists(work + "/" + f)) << f;
  }
  auto left = listDir(decoy);
  ASSERT_OK(left);
  // The streamed part is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(left.value.empty()) << left.value.front().name;
}

}  // namespace
}  // namespace vlkr
