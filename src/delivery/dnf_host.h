// The host's dnf, asked as an external command: which one it is (so which
// cache root it reads) and, cache only, whether a repository is usable.
#pragma once

#include <string>

#include "common/error.h"

namespace vlkr::delivery {

struct DnfHost {
  bool dnf5 = false;
  std::string cacheRoot;  // /var/cache/dnf or /var/cache/libdnf5
};

// From `dnf --version`: dnf5 names itself ("dnf5 version 5.2.6") or gives
// a version 5; dnf 4 gives its version (4.14.0) on the first line.
bool namesDnf5(std::string_view versionOutput);

// Runs `dnf --version`; an error when dnf cannot be run or does not answer.
[[nodiscard]] Result<DnfHost> detectDnf();

struct RepoState {
  bool usable = false;
  long packages = 0;
  std::string why;  // dnf's last line on standard error, or its status, when not usable
};

// dnf --cacheonly with only this repository enabled: its available packages.
RepoState askRepository(const std::string& id);

// The metadata's date from a repomd.xml: the newest <timestamp> or, with
// none, the <revision> when it is a number, as "YYYY-MM-DD HH:MM UTC"; ""
// when neither is there.
std::string metadataDate(std::string_view repomd);

}  // namespace vlkr::delivery
