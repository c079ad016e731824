// Catalogue loader under arbitrary bytes: never crashes or reads out of
// bounds, accepts only well-formed JSON, and fails only with its own prefixes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json/json.h"
#include "patch/catalogue.h"
#include "patch/catalogue_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;  // page warnings
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto result = vlkr::patch::parsePatchCatalogue(text);
  if (result.ok()) {
    if (vlkr::json::validate(text)) std::abort();  // accepted malformed JSON
    return 0;
  }
  const std::string msg = result.err.text();
  for (const char* prefix : {"failed to parse patch JSON: ", "failed to parse patch info: ",
                             "failed to parse pageSize: "}) {
    if (msg.rfind(prefix, 0) == 0) return 0;
  }
  std::abort();  // an error without one of the loader's prefixes
}
