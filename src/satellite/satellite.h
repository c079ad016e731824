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
// the limit plus one page. Tests lower these caps, and the time-outs, through
// TestLimits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/settings.h"
#include "config/satellite_config.h"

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

// Whether err is the server's refusal of the user name and password (HTTP 401
// on a page), as FetchAllRepositories reports it.
bool IsLoginRefused(const Error& err);

// The raw elements of every page, in order. Up to `requests` pages are on
// their way at once, each over a connection of its own; what is printed and
// returned is what asking for one page at a time gives, and 1 asks exactly so.
Result<std::vector<std::string>> FetchAllRepositories(const config::SatelliteConfig& cfg,
                                                      size_t requests = kDefaultPageRequests,
                                                      const TestLimits& limits = {});

}  // namespace vlkr::satellite
