// Ordering of RPM versions as rpm orders them: the epoch as a number, then
// version and release segment by segment (digits against digits as
// numbers, letters against letters as text, a number above letters), "~"
// sorting before anything, even the end, and "^" after the end but before
// anything else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vlkr::delivery {

// <0, 0 or >0 as a is older than, the same as or newer than b.
int compareVersions(std::string_view a, std::string_view b);

struct Evr {
  int64_t epoch = 0;
  std::string version;
  std::string release;
};

int compareEvr(const Evr& a, const Evr& b);
// "version-release", with "epoch:" in front when the epoch is not 0.
std::string showEvr(const Evr& evr);

}  // namespace vlkr::delivery
