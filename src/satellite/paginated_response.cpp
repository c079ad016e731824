#include "satellite/paginated_response.h"

#include <vector>

#include "json/json.h"

namespace vlkr::satellite {

namespace {

// A later "results" replaces an earlier one: both start at pageStart.
Error readResults(json::Reader& r, RepositoryList* into, const RepositoryList::Mark& pageStart) {
  into->truncate(pageStart);
  if (r.isNull()) return {};
  return r.readArray([&]() -> Error {
    into->append(r.readRaw());
    return {};
  });
}

}  // namespace

Result<PaginatedResponse> decodePaginatedResponse(std::string_view body, RepositoryList* into) {
  static const std::vector<std::string_view> kFields = {"total", "results"};
  const RepositoryList::Mark pageStart = into->mark();
  PaginatedResponse page;
  Error err = json::decodeWith(body, [&](json::Reader& r) -> Error {
    if (r.isNull()) return {};
    return r.readObject([&](std::string_view name) -> Error {
      switch (json::Reader::matchField(name, kFields)) {
        case 0:
          if (r.isNull()) return {};  // null leaves the number as it was
          return r.readInt64(&page.Total);
        case 1:
          return readResults(r, into, pageStart);
        default:
          r.skip();
          return {};
      }
    });
  });
  if (err) {
    into->truncate(pageStart);
    return err;
  }
  page.Received = into->size() - pageStart.count;
  return page;
}

}  // namespace vlkr::satellite
