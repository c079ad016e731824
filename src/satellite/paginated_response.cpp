/*
 * Decodes one page body straight into the caller's list, whose size on entry marks where this page
 * starts, for replacing, undoing and counting its elements.
 */
#include "satellite/paginated_response.h"

#include <vector>

#include "json/json.h"

namespace vlkr::satellite {

namespace {

// A later "results" replaces an earlier one: both start at pageStart.
Error readResults(json::Reader& r, std::vector<std::string>* into, size_t pageStart) {
  // Comes before the null test, so that a null after an array also leaves the page without
  // elements.
  into->resize(pageStart);
  if (r.isNull()) return {};
  return r.readArray([&]() -> Error {
    into->emplace_back(r.readRaw());
    return {};
  });
}

}  // namespace

Result<PaginatedResponse> decodePaginatedResponse(std::string_view body,
                                                  std::vector<std::string>* into) {
  // The case numbers below are positions in this list; change both together.
  static const std::vector<std::string_view> kFields = {"total", "results"};
  const size_t pageStart = into->size();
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
    // Elements read before the error are already in the list.
    into->resize(pageStart);
    return err;
  }
  // With 20 elements on entry and 30 now, 10 were received.
  page.Received = into->size() - pageStart;
  for (size_t i = pageStart; i < into->size(); ++i) page.ReceivedBytes += (*into)[i].size();
  return page;
}

}  // namespace vlkr::satellite
