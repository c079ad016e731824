#include "host/redhat_repo.h"

namespace vlkr {

std::map<std::string, std::string> parseRedhatRepo(const std::string& path) {
  (void)path;
  return {};
}

}  // namespace vlkr
