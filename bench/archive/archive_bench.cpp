// Packs folders into one archive exactly as the patch and cache builders do
// (createBatchZip) and reports the input rate.
//   vlkr-archive-bench OUT.zip BASE DIR...
// Entries are named relative to BASE. The thread count follows the CPU
// affinity, so `taskset -c 0` measures the single-thread path.
#include <ftw.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/parallel_deflate.h"
#include "patch/patch_archive.h"

namespace {

uint64_t gInputBytes = 0;

int countFile(const char*, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F) gInputBytes += static_cast<uint64_t>(st->st_size);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s OUT.zip BASE DIR...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> dirs(argv + 3, argv + argc);
  for (const auto& d : dirs) nftw(d.c_str(), countFile, 64, FTW_PHYS);
  const auto t0 = std::chrono::steady_clock::now();
  const vlkr::Error err = vlkr::patch::createBatchZip(argv[1], dirs, argv[2]);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  std::fprintf(stderr, "threads %u  input %.1f MB  %.3f s  %.1f MB/s\n",
               vlkr::availableProcessors(), gInputBytes / 1e6, secs, gInputBytes / 1e6 / secs);
  return 0;
}
