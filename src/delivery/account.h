// The running account of an import: what was counted and every reason the
// import is not complete, for the last word.
#pragma once

#include <string>
#include <vector>

namespace vlkr::delivery {

struct Account {
  int packagesFound = 0;
  int packagesVerified = 0;
  int repositories = 0;
  int repositoriesUsable = 0;
  int rpmsTrusted = 0;
  int rpmsKeyMissing = 0;
  int rpmsUnsigned = 0;
  int rpmsBad = 0;
  int updates = 0;                   // RPMs that update the host and are signed by a trusted key
  std::vector<std::string> reasons;  // each one line, printed as given
};

}  // namespace vlkr::delivery
