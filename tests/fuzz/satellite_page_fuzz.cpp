// Fuzzes the decoder of a repositories page: it must never crash, every
// element it adds must itself be one complete JSON value, the bytes it
// reports are theirs, and a page that fails adds nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "satellite/paginated_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> listing = {"{}"};  // what earlier pages left must stay as it was
  auto page = vlkr::satellite::decodePaginatedResponse(body, &listing);
  if (listing.size() != 1 + (page.ok() ? page.value.Received : 0)) std::abort();
  if (listing[0] != "{}") std::abort();
  uint64_t bytes = 0;
  for (size_t i = 1; i < listing.size(); ++i) {
    if (!vlkr::json::validate(listing[i]).ok()) std::abort();
    bytes += listing[i].size();
  }
  if (page.ok() && page.value.ReceivedBytes != bytes) std::abort();
  return 0;
}
