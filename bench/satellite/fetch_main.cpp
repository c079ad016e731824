// One repository listing, for run.py to time:
//   satellite_fetch_bench URL USER PASSWORD [PAGES-AT-ONCE]
// Progress goes to stdout (the driver discards it); the outcome goes to stderr
// as "<elements> <bytes> <peak RSS in KiB>" or the error text. The peak is read
// from /proc/self/status (VmHWM), which starts afresh at exec, unlike the
// rusage of a child forked from a large parent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/out.h"
#include "satellite/satellite.h"

static long peakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s URL USER PASSWORD [PAGES-AT-ONCE]\n", argv[0]);
    return 2;
  }
  const vlkr::config::SatelliteConfig cfg{argv[1], argv[2], argv[3]};
  const size_t requests =
      argc == 5 ? std::strtoul(argv[4], nullptr, 10) : vlkr::satellite::kDefaultPageRequests;
  auto pool = vlkr::satellite::createPagePool(requests, {});
  if (!pool.ok()) {
    std::fprintf(stderr, "%s\n", pool.err.text().c_str());
    return 1;
  }
  auto repos = vlkr::satellite::FetchAllRepositories(cfg, *pool.value);
  vlkr::flushOut();
  if (!repos.ok()) {
    std::fprintf(stderr, "%s\n", repos.err.text().c_str());
    return 1;
  }
  uint64_t bytes = 0;
  for (const std::string& element : repos.value) bytes += element.size();
  std::fprintf(stderr, "%zu %llu %ld\n", repos.value.size(), static_cast<unsigned long long>(bytes),
               peakRssKiB());
  return 0;
}
