// The Satellite repository client: lists every repository of a Satellite
// server through its repositories API, ten per page, and returns each one as
// the exact bytes the server sent. Progress goes to the console; a failure on
// any page discards everything fetched so far and comes back as an Error.
//
// Against a hostile server: a page body over kMaxPageBytes (as it arrives or
// decoded) fails the page as "API request failed for page N"; a page without
// any repository ends the listing whatever its "total" says; the listing
// fails after kMaxPages pages. The listing as a whole may hold at most
// kMaxListingBytes of raw elements and kMaxListingRepositories elements: the
// page that takes it past either fails the listing, so memory stays within
// the limit plus one page. The pages fetched ahead of the one being judged
// hold at most kMaxPageBytes together (ListingCaps::aheadBytes): a page that
// would take them past it stops and is asked for again in its turn, so a
// listing with pages at once holds no more than two pages' worth. Tests
// lower these caps through ListingCaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/satellite_config.h"
#include "net/https_client.h"
#include "net/transfer_pool.h"

namespace vlkr::satellite {

inline constexpr int kPageSize = 10;
inline constexpr uint64_t kMaxPageBytes = 64 << 20;
inline constexpr int64_t kMaxPages = 100000;  // a million repositories
// 100,000 real repositories take under 200 MiB; five times that is no Satellite.
inline constexpr uint64_t kMaxListingBytes = uint64_t{1} << 30;
// What kMaxPages pages of kPageSize hold; a server that sends more per page
// than asked gets no more in all.
inline constexpr uint64_t kMaxListingRepositories = 1000000;

// Pages asked for at once by default (VELKARIS_SATELLITE_REQUESTS), at most.
inline constexpr size_t kDefaultPageRequests = 4;
inline constexpr size_t kMaxPageRequests = 8;

// The listing's caps; a test lowers them.
struct ListingCaps {
  int64_t pages = kMaxPages;
  uint64_t bytes = kMaxListingBytes;
  uint64_t repositories = kMaxListingRepositories;
  // The bodies of the pages fetched ahead of the one being judged, together.
  uint64_t aheadBytes = kMaxPageBytes;
};

// The transfers a listing runs on: `requests` at once (at least 1), each
// page body capped at kMaxPageBytes as it arrives and decoded. Fails as the
// listing's first page would.
Result<std::unique_ptr<net::TransferPool>> createPagePool(size_t requests,
                                                          const net::Timeouts& timeouts);

// The raw elements of every page, in order. Up to transfers.capacity() pages
// are on their way at once, each over a connection of its own; what is
// printed and returned is what asking for one page at a time gives, and a
// capacity of 1 asks exactly so. transfers' bodies must be capped as
// createPagePool() caps them.
Result<std::vector<std::string>> FetchAllRepositories(const config::SatelliteConfig& cfg,
                                                      net::Transfers& transfers,
                                                      const ListingCaps& caps = {});

}  // namespace vlkr::satellite
