// Fuzzes the decoder of a repositories page: it must never crash, and every
// element it returns must itself be one complete JSON value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"
#include "satellite/paginated_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto page = vlkr::satellite::decodePaginatedResponse(body);
  if (page.ok()) {
    for (const auto& element : page.value.Results)
      if (!vlkr::json::validate(element).ok()) std::abort();
  }
  return 0;
}
