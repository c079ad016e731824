// Fuzzes the decoder of a repositories page: it must never crash, every
// element it adds must itself be one complete JSON value, and a page that
// fails adds nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"
#include "satellite/paginated_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vlkr::satellite::RepositoryList listing;
  listing.append("{}");  // what earlier pages left must stay as it was
  auto page = vlkr::satellite::decodePaginatedResponse(body, &listing);
  if (listing.size() != 1 + (page.ok() ? page.value.Received : 0)) std::abort();
  auto it = listing.begin();
  if (*it++ != "{}") std::abort();
  for (; it != listing.end(); ++it)
    if (!vlkr::json::validate(*it).ok()) std::abort();
  return 0;
}
