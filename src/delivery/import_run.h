// `velkaris-rhel-airgap import [--check] [FOLDER]` on the air-gapped host:
// the packages in FOLDER checked, the metadata installed where the host's
// dnf reads it, the patches unpacked into a folder per delivery and judged,
// and a last word. With --check nothing is installed or kept: the packages
// are unpacked into a temporary folder that is removed.
#pragma once

#include <string>

namespace vlkr::delivery {

struct ImportRequest {
  std::string folder = ".";
  bool checkOnly = false;
};

// Prints everything; the exit status: 0 when everything arrived whole,
// every repository is usable and every RPM is signed by a trusted key, else 1.
[[nodiscard]] int runImport(const ImportRequest& request);

}  // namespace vlkr::delivery
