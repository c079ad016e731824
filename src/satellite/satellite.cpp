#include "satellite/satellite.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/out.h"
#include "common/text.h"
#include "net/https_client.h"
#include "net/request_address.h"
#include "net/transfer_pool.h"
#include "satellite/paginated_response.h"
#include "satellite/satellite_internal.h"
#include "satellite/server_address.h"

namespace vlkr::satellite {

namespace {

constexpr const char* kStatusPrefix = "API returned status ";

std::string pageAddress(const std::string& serverURL, int64_t pageNumber) {
  return serverURL + "/katello/api/v2/repositories?per_page=" + std::to_string(kPageSize) +
         "&page=" + std::to_string(pageNumber);
}

net::HttpsClient::Headers pageHeaders(const std::string& authHeader) {
  return {
      {"Authorization", authHeader},
      {"Accept", "application/json"},
      {"Content-Type", "application/json"},
  };
}

// A page's outcome decoded, its elements appended to *listing; every failure
// comes back in its final wording.
Result<PaginatedResponse> pageResult(const net::HttpsClient::Outcome& res, const std::string& body,
                                     int64_t pageNumber, std::vector<std::string>* listing) {
  const std::string page = std::to_string(pageNumber);
  // A body over the limit is no usable answer either, whatever its status.
  using Failure = net::HttpsClient::Failure;
  if (res.failure == Failure::kNoResponse || res.failure == Failure::kTooLarge) {
    return Error::wrap("API request failed for page " + page, res.err);
  }
  if (res.response.status != 200) {
    // The body is shown as far as it arrived; a failed read changes nothing.
    return Error::make(kStatusPrefix + std::to_string(res.response.status) + ": " + body);
  }
  if (res.err) return Error::wrap("failed to read response body for page " + page, res.err);

  Result<PaginatedResponse> decoded = decodePaginatedResponse(body, listing);
  if (!decoded.ok())
    return Error::wrap("failed to parse JSON response for page " + page, decoded.err);
  return decoded;
}

// "  Warning: page <n>: <cause>; trying again in <s> s (attempt <k> of <n>)",
// the cause worded as the page's failure would be.
std::string retryWarning(int64_t pageNumber, const net::RetryNotice& notice) {
  const net::HttpsClient::Outcome& failed = *notice.failed;
  std::string cause;
  if (failed.failure == net::HttpsClient::Failure::kNoResponse) {
    cause = failed.err.text();
  } else if (failed.response.status != 200) {
    cause = "API returned status " + std::to_string(failed.response.status);
  } else {
    cause = Error::wrap("failed to read response body", failed.err).text();
  }
  const auto seconds = (notice.wait.count() + 500) / 1000;
  return "  Warning: page " + std::to_string(pageNumber) + ": " + visibleText(cause) +
         "; trying again in " + std::to_string(seconds) + " s (attempt " +
         std::to_string(notice.attempt) + " of " + std::to_string(notice.attempts) + ")\n";
}

// The last page a one-at-a-time run asks for, as far as a page reporting
// total tells: it goes on while fewer than total were asked for.
int64_t lastPageFor(int64_t total, int64_t maxPages) {
  if (total <= 0) return 1;
  const int64_t pages = total / kPageSize + (total % kPageSize != 0 ? 1 : 0);
  return std::min(pages, maxPages);
}

// Pages requested and not yet printed: each page's body as it arrives and,
// once its transfer is over, its outcome. At most transfers.capacity() of
// them. The pages after the one being judged hold their bodies together
// within aheadBytes: a page whose body would take them past it stops there,
// drops what it holds, and is asked for again once it is the page being
// judged; until then no later page is asked for. Whatever a page holds is
// reserved here, so what is counted is the memory it takes.
class PagesAhead {
 public:
  PagesAhead(net::Transfers& transfers, const std::string& serverURL, const std::string& authHeader,
             uint64_t aheadBytes)
      : transfers_(transfers),
        serverURL_(serverURL),
        authHeader_(authHeader),
        aheadBytes_(aheadBytes) {}
  // Gives up every request still under way.
  ~PagesAhead() {
    for (auto& [number, page] : pages_) {
      if (page.underWay) transfers_.cancel(static_cast<net::Transfers::Id>(number));
    }
  }
  PagesAhead(const PagesAhead&) = delete;
  PagesAhead& operator=(const PagesAhead&) = delete;

  // Requests the pages after the last one requested, up to last, while the
  // transfers have room and no page waits to be asked for again.
  void requestUpTo(int64_t last) {
    while (requested_ < last && !transfers_.full() && toAskAgain_ == 0) request(++requested_);
  }

  // Waits until page number's transfer is over; its outcome and body.
  struct Arrived {
    net::HttpsClient::Outcome outcome;
    std::string body;
  };
  Arrived wait(int64_t number) {
    constexpr std::chrono::milliseconds kWaitStep{100};
    judging_ = number;
    Page& page = pages_[number];
    release(page);
    for (;;) {
      // A later page's retries were kept for its turn; this page's are told as they come.
      if (!page.warnings.empty()) {
        out(page.warnings);
        flushOut();
        page.warnings.clear();
      }
      if (page.outcome) break;
      if (!page.underWay) askAgain(number);
      // A failure to move the transfers ends each of them with it: the page
      // then fails with that error.
      (void)transfers_.run(kWaitStep, -1);
      takeFinished();
    }
    auto node = pages_.extract(number);
    return {std::move(*node.mapped().outcome), std::move(node.mapped().body)};
  }

 private:
  struct Page {
    std::string body;
    std::string warnings;  // its retries, not yet printed
    std::optional<net::HttpsClient::Outcome> outcome;
    uint64_t held = 0;  // what it reserved while ahead
    bool underWay = false;
    bool heldBack = false;    // stopped for want of room ahead
    bool toAskAgain = false;  // held back or given way, not yet asked for again
  };

  void request(int64_t number) {
    Page& page = pages_[number];
    page.underWay = true;
    net::Sink sink{
        [](const net::Response&) { return true; },
        [this, number, &page](std::string_view chunk) { return hold(number, page, chunk); },
        {},
        [this, number, &page](const net::RetryNotice& notice) {
          page.warnings += retryWarning(number, notice);
          drop(page);  // a page is only ever asked again whole
        },
        [this, &page](uint64_t) -> Error {
          drop(page);
          return {};
        }};
    transfers_.start(static_cast<net::Transfers::Id>(number),
                     {pageAddress(serverURL_, number), pageHeaders(authHeader_)}, std::move(sink));
  }

  // Keeps chunk in page's body; a page ahead that would take the pages ahead
  // past their room stops instead. The body grows at most to the page limit.
  Error hold(int64_t number, Page& page, std::string_view chunk) {
    const size_t need = page.body.size() + chunk.size();
    const size_t capacity = page.body.capacity();
    if (need > capacity) {
      const size_t grown = std::max(need, std::min<size_t>(2 * capacity, kMaxPageBytes));
      if (number != judging_) {
        if (heldAhead_ + (grown - capacity) > aheadBytes_) {
          page.heldBack = true;
          return Error::make("held back: the pages ahead have no room for more");
        }
        heldAhead_ += grown - capacity;
        page.held += grown - capacity;
      }
      page.body.reserve(grown);
    }
    page.body.append(chunk);
    return {};
  }

  void takeFinished() {
    for (auto& f : transfers_.takeFinished()) {
      const auto number = static_cast<int64_t>(f.id);
      Page& page = pages_[number];
      page.underWay = false;
      if (!page.heldBack && f.outcome.failure != net::HttpsClient::Failure::kCancelled) {
        page.outcome = std::move(f.outcome);
        continue;
      }
      // To be asked for again once it is judged: what it held goes now.
      drop(page);
      page.heldBack = false;
      page.toAskAgain = true;
      ++toAskAgain_;
    }
  }

  // What page holds no longer counts as held ahead.
  void release(Page& page) {
    heldAhead_ -= page.held;
    page.held = 0;
  }

  // Page's body is void: its memory and the room it reserved ahead go.
  void drop(Page& page) {
    release(page);
    page.body = std::string();
  }

  // Asks for page number again, making room among the transfers first: the
  // last page under way ahead of it gives way, to be asked for again too.
  void askAgain(int64_t number) {
    while (transfers_.full()) {
      auto last = std::find_if(pages_.rbegin(), pages_.rend(), [&](const auto& p) {
        return p.first > number && p.second.underWay;
      });
      if (last == pages_.rend()) break;
      transfers_.cancel(static_cast<net::Transfers::Id>(last->first));
      takeFinished();
    }
    Page& page = pages_[number];
    if (page.toAskAgain) --toAskAgain_;
    page.toAskAgain = false;
    requested_ = std::max(requested_, number);
    request(number);
  }

  net::Transfers& transfers_;
  const std::string& serverURL_;
  const std::string& authHeader_;
  const uint64_t aheadBytes_;
  std::map<int64_t, Page> pages_;
  int64_t requested_ = 0;
  int64_t judging_ = 0;     // the page waited for, then judged
  uint64_t heldAhead_ = 0;  // reserved by the bodies of the pages after it
  size_t toAskAgain_ = 0;   // pages held back, not yet asked for again
};

// Whether the page addresses parse; only the page number differs between
// them, so the first stands for all.
Error checkPageAddress(const std::string& serverURL) {
  if (Error e = net::checkRequestAddress(pageAddress(serverURL, 1)))
    return Error::wrap("failed to create request", e);
  return {};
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

Result<std::unique_ptr<net::TransferPool>> createPagePool(size_t requests,
                                                          const net::Timeouts& timeouts) {
  auto pool = net::TransferPool::create(std::max<size_t>(requests, 1), nullptr, timeouts);
  if (!pool.ok()) return Error::wrap("API request failed for page 1", pool.err);
  pool.value->limitBody(kMaxPageBytes);
  return pool;
}

bool IsLoginRefused(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (e.message().starts_with(std::string(kStatusPrefix) + "401: ")) return true;
  }
  return false;
}

Result<std::vector<std::string>> FetchAllRepositories(const config::SatelliteConfig& cfg,
                                                      net::Transfers& transfers,
                                                      const ListingCaps& caps) {
  // Whatever handed the address over (a prompt, a credentials file written
  // by an older version): the password leaves only over TLS.
  if (Error e = RequireHttps(cfg.ServerURL)) return e;
  const std::string authHeader = "Basic " + net::base64Encode(cfg.Username + ":" + cfg.Password);
  const auto requests = static_cast<int64_t>(std::max<size_t>(transfers.capacity(), 1));

  out("\nFetching repositories from Red Hat Satellite server...\n");
  out("Server: " + visibleText(cfg.ServerURL) + "\n\n");
  if (Error e = checkPageAddress(cfg.ServerURL)) return e;

  // Pages are printed and judged one after another, exactly as a run that
  // asks for one page at a time; the pages after the one being judged are
  // already on their way, as far as the last total reported says a
  // one-at-a-time run would ask for them. A page asked for beyond where that
  // run stops is dropped unseen, whatever it holds.
  PagesAhead ahead(transfers, cfg.ServerURL, authHeader, caps.aheadBytes);
  int64_t pageNumber = 1;
  int64_t lastPage = 1;  // page 1 goes alone: its total tells how many follow
  int64_t totalFetched = 0;
  std::vector<std::string> allRepos;
  uint64_t allReposBytes = 0;
  for (;;) {
    out("Fetching page " + std::to_string(pageNumber) + " (per_page=" + std::to_string(kPageSize) +
        ")...\n");
    ahead.requestUpTo(std::min(lastPage, pageNumber + requests - 1));
    PagesAhead::Arrived arrived = ahead.wait(pageNumber);
    Result<PaginatedResponse> page =
        pageResult(arrived.outcome, arrived.body, pageNumber, &allRepos);
    if (!page.ok()) return page.err;
    arrived.body = std::string();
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
    lastPage = std::max(pageNumber, lastPageFor(page.value.Total, caps.pages));
  }
  out("\nMetadata sync complete. Total repositories fetched: " + std::to_string(allRepos.size()) +
      "\n");
  return allRepos;
}

}  // namespace vlkr::satellite
