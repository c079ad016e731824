#include "satellite/satellite.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/out.h"
#include "common/text.h"
#include "net/https_client.h"
#include "net/request_address.h"
#include "satellite/paginated_response.h"
#include "satellite/satellite_internal.h"
#include "satellite/server_address.h"

namespace vlkr::satellite {

namespace {

std::string pageAddress(const std::string& serverURL, int64_t pageNumber) {
  return serverURL + "/katello/api/v2/repositories?per_page=" + std::to_string(kPageSize) +
         "&page=" + std::to_string(pageNumber);
}

// Fetches and decodes one page, appending its elements to *listing; every
// failure comes back in its final wording. body is scratch room kept from
// page to page, so that the pages of a long listing do not each allocate,
// grow and free a buffer of their own.
Result<PaginatedResponse> fetchPage(net::HttpsClient& client, const std::string& address,
                                    const std::string& authHeader, int64_t pageNumber,
                                    std::string& body, std::vector<std::string>* listing) {
  const net::HttpsClient::Headers headers = {
      {"Authorization", authHeader},
      {"Accept", "application/json"},
      {"Content-Type", "application/json"},
  };
  body.clear();
  net::HttpsClient::Outcome res = client.get(
      address, headers, [](const net::Response&) { return true; },
      [&](std::string_view chunk) -> Error {
        body.append(chunk);
        return {};
      });
  const std::string page = std::to_string(pageNumber);
  // A body over the limit is no usable answer either, whatever its status.
  if (!res.gotResponse || res.tooLarge) {
    return Error::wrap("API request failed for page " + page, res.err);
  }
  if (res.response.status != 200) {
    // The body is shown as far as it arrived; a failed read changes nothing.
    return Error::make("API returned status " + std::to_string(res.response.status) + ": " + body);
  }
  if (res.err) return Error::wrap("failed to read response body for page " + page, res.err);

  Result<PaginatedResponse> decoded = decodePaginatedResponse(body, listing);
  if (!decoded.ok())
    return Error::wrap("failed to parse JSON response for page " + page, decoded.err);
  return decoded;
}

}  // namespace

Error checkListingSize(uint64_t repositories, uint64_t bytes, const ListingCaps& caps,
                       int64_t pageNumber) {
  const std::string where = "failed to keep the listing at page " + std::to_string(pageNumber);
  if (bytes > caps.bytes) {
    return Error::make(where + ": the repositories take more than " + std::to_string(caps.bytes) +
                       " bytes");
  }
  if (repositories > caps.repositories) {
    return Error::make(where + ": more than " + std::to_string(caps.repositories) +
                       " repositories");
  }
  return {};
}

Result<std::vector<std::string>> FetchAllRepositories(const config::SatelliteConfig& cfg) {
  // Whatever handed the address over (a prompt, a credentials file written
  // by an older version): the password leaves only over TLS.
  if (Error e = RequireHttps(cfg.ServerURL)) return e;
  const std::string authHeader = "Basic " + net::base64Encode(cfg.Username + ":" + cfg.Password);
  Result<std::unique_ptr<net::HttpsClient>> client = net::HttpsClient::create();
  if (!client.ok()) return Error::wrap("API request failed for page 1", client.err);
  client.value->limitBody(kMaxPageBytes);
  const ListingCaps caps;

  out("\nFetching repositories from Red Hat Satellite server...\n");
  out("Server: " + visibleText(cfg.ServerURL) + "\n\n");

  int64_t pageNumber = 1;
  int64_t totalFetched = 0;
  std::vector<std::string> allRepos;
  uint64_t allReposBytes = 0;
  std::string body;
  for (;;) {
    const std::string address = pageAddress(cfg.ServerURL, pageNumber);
    if (Result<net::RequestAddress> parsed = net::parseRequestAddress(address); !parsed.ok()) {
      return Error::wrap("failed to create request",
                         Error::wrap("parse " + net::quoteAddress(address), parsed.err));
    }
    out("Fetching page " + std::to_string(pageNumber) + " (per_page=" + std::to_string(kPageSize) +
        ")...\n");

    Result<PaginatedResponse> page =
        fetchPage(*client.value, address, authHeader, pageNumber, body, &allRepos);
    if (!page.ok()) return page.err;
    allReposBytes += page.value.ReceivedBytes;
    if (Error err = checkListingSize(allRepos.size(), allReposBytes, caps, pageNumber)) return err;
    const size_t received = page.value.Received;
    out("  -> Fetched " + std::to_string(received) +
        " repositories (total available: " + std::to_string(page.value.Total) + ")\n");

    // A page without repositories is past the end, whatever "total" says.
    if (received == 0) break;
    ++pageNumber;
    totalFetched += kPageSize;
    if (totalFetched >= page.value.Total) break;
    if (pageNumber > caps.pages) {
      return Error::make("stopped after " + std::to_string(caps.pages) +
                         " pages: the server still reports more (total available: " +
                         std::to_string(page.value.Total) + ")");
    }
  }
  out("\nMetadata sync complete. Total repositories fetched: " + std::to_string(allRepos.size()) +
      "\n");
  return allRepos;
}

}  // namespace vlkr::satellite
