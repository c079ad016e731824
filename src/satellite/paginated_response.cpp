#include "satellite/paginated_response.h"

#include "json/json.h"

namespace vlkr::satellite {

namespace {

Error readResults(json::Reader& r, std::vector<std::string>* results) {
  results->clear();  // a later "results" replaces an earlier one
  if (r.isNull()) return {};
  return r.readArray([&]() -> Error {
    results->emplace_back(r.readRaw());
    return {};
  });
}

}  // namespace

Result<PaginatedResponse> decodePaginatedResponse(std::string_view body) {
  static const std::vector<std::string_view> kFields = {"total", "results"};
  PaginatedResponse page;
  Error err = json::decodeWith(body, [&](json::Reader& r) -> Error {
    if (r.isNull()) return {};
    return r.readObject([&](std::string_view name) -> Error {
      switch (json::Reader::matchField(name, kFields)) {
        case 0:
          if (r.isNull()) return {};  // null leaves the number as it was
          return r.readInt64(&page.Total);
        case 1:
          return readResults(r, &page.Results);
        default:
          r.skip();
          return {};
      }
    });
  });
  if (err) return err;
  return page;
}

}  // namespace vlkr::satellite
