#include "common/settings.h"

#include <cstdlib>

#include "common/text.h"

namespace vlkr {

namespace {

constexpr int64_t kDefaultDownloads = 4;
constexpr int64_t kMaxDownloads = 16;

}  // namespace

IntSetting readIntSetting(const char* name, int64_t min, int64_t max, int64_t fallback) {
  IntSetting s{fallback, ""};
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return s;
  int64_t n = 0;
  if (parseInt64(v, &n) && n >= min && n <= max) {
    s.value = n;
    return s;
  }
  s.warning = std::string("Warning: ") + name + "=\"" + visibleText(v) +
              "\" is not a whole number from " + std::to_string(min) + " to " +
              std::to_string(max) + "; using " + std::to_string(fallback) + ".\n";
  return s;
}

Settings readSettings() {
  Settings s;
  s.downloads = readIntSetting("VELKARIS_DOWNLOADS", 1, kMaxDownloads, kDefaultDownloads);
  return s;
}

}  // namespace vlkr
