// The listing's window without a network: a fake set of transfers answers
// each page and finishes them in the order a row chooses. Whatever the order
// and however many pages are on their way at once, the lines printed and the
// listing returned are those of a one-at-a-time run, and no page is awaited
// that such a run would not have asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fake_transfers.h"
#include "net/retrying_transfers.h"
#include "satellite/satellite.h"
#include "test_support.h"

namespace vlkr::satellite {
namespace {

using vlkr_test::FakeTransfers;
using vlkr_test::Order;
using vlkr_test::Reply;

const config::SatelliteConfig kServer{"https://sat.test", "admin", "pw"};

std::string pageUrl(int64_t n) {
  return kServer.ServerURL + "/katello/api/v2/repositories?per_page=10&page=" + std::to_string(n);
}

// Page n's reply: `count` elements {"id":"<n>.<i>"} and total.
Reply page(int64_t n, int64_t total, int count = 10) {
  std::string results;
  for (int i = 1; i <= count; ++i) {
    results += (i > 1 ? "," : "") + std::string("{\"id\":\"") + std::to_string(n) + "." +
               std::to_string(i) + "\"}";
  }
  return {200, "{\"total\":" + std::to_string(total) + ",\"results\":[" + results + "]}"};
}

// The lines of one page as printed, with the total it reports.
std::string fetched(int64_t n, int count, int64_t total) {
  return "Fetching page " + std::to_string(n) + " (per_page=10)...\n  -> Fetched " +
         std::to_string(count) + " repositories (total available: " + std::to_string(total) + ")\n";
}

const std::string kHead =
    "\nFetching repositories from Red Hat Satellite server...\nServer: https://sat.test\n\n";

std::string complete(size_t n) {
  return "\nMetadata sync complete. Total repositories fetched: " + std::to_string(n) + "\n";
}

// What a listing printed, then "=> " and the elements' ids in order, or
// "=> error: " and its text.
std::string listOver(net::Transfers& transfers, const ListingCaps& caps) {
  Result<std::vector<std::string>> got;
  std::string look =
      vlkr_test::captured([&] { got = FetchAllRepositories(kServer, transfers, caps); });
  if (!got.ok()) return look + "=> error: " + got.err.text();
  look += "=>";
  for (const std::string& raw : got.value) {
    const size_t at = raw.find("\":\"");
    look += " " + raw.substr(at + 3, raw.size() - at - 5);
  }
  return look;
}

size_t startsIn(const std::vector<std::string>& log) {
  size_t n = 0;
  for (const std::string& l : log) n += l.rfind("start ", 0) == 0 ? 1 : 0;
  return n;
}

size_t fetchesIn(const std::string& printed) {
  size_t n = 0;
  for (size_t at = 0; (at = printed.find("Fetching page ", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST(Listing, PrintsAndReturnsWhatOneAtATimeWould) {
  ListingCaps twoPages;
  twoPages.pages = 2;
  const Reply broken{500, "down"};
  const Reply hangs{200, "", true};
  struct Row {
    const char* name;
    std::map<int64_t, Reply> pages;  // a page not listed gets no response
    std::string printed;             // after kHead
    ListingCaps caps;
  } rows[] = {
      {"the total shrinks: the pages asked for beyond the new end are dropped unseen",
       {{1, page(1, 60)}, {2, page(2, 15)}, {3, page(3, 60)}, {4, page(4, 60)}, {5, page(5, 60)}},
       fetched(1, 10, 60) + fetched(2, 10, 15) + complete(20) +
           "=> 1.1 1.2 1.3 1.4 1.5 1.6 1.7 1.8 1.9 1.10 2.1 2.2 2.3 2.4 2.5 2.6 2.7 2.8 2.9 2.10",
       {}},
      {"the total grows: the listing goes on past page 1's total",
       {{1, page(1, 20)}, {2, page(2, 31)}, {3, page(3, 31)}, {4, page(4, 31, 1)}},
       fetched(1, 10, 20) + fetched(2, 10, 31) + fetched(3, 10, 31) + fetched(4, 1, 31) +
           complete(31) +
           "=> 1.1 1.2 1.3 1.4 1.5 1.6 1.7 1.8 1.9 1.10 2.1 2.2 2.3 2.4 2.5 2.6 2.7 2.8 2.9 2.10 "
           "3.1 3.2 3.3 3.4 3.5 3.6 3.7 3.8 3.9 3.10 4.1",
       {}},
      {"exactly the total: nothing is asked for after the last page",
       {{1, page(1, 20)}, {2, page(2, 20)}},
       fetched(1, 10, 20) + fetched(2, 10, 20) + complete(20) +
           "=> 1.1 1.2 1.3 1.4 1.5 1.6 1.7 1.8 1.9 1.10 2.1 2.2 2.3 2.4 2.5 2.6 2.7 2.8 2.9 2.10",
       {}},
      {"a total of 0 ends the listing after its page",
       {{1, page(1, 0, 2)}},
       fetched(1, 2, 0) + complete(2) + "=> 1.1 1.2",
       {}},
      {"a page without repositories ends the listing whatever its total",
       {{1, page(1, 50)}, {2, page(2, 50, 0)}, {3, page(3, 50)}, {4, page(4, 50)}},
       fetched(1, 10, 50) + fetched(2, 0, 50) + complete(10) +
           "=> 1.1 1.2 1.3 1.4 1.5 1.6 1.7 1.8 1.9 1.10",
       {}},
      {"past the cap on pages",
       {{1, page(1, 50)}, {2, page(2, 50)}, {3, page(3, 50)}},
       fetched(1, 10, 50) + fetched(2, 10, 50) +
           "=> error: stopped after 2 pages: the server still reports more (total available: 50)",
       twoPages},
      {"a page failing within reach fails the listing in its place",
       {{1, page(1, 40)}, {2, page(2, 40)}, {3, broken}, {4, page(4, 40)}},
       fetched(1, 10, 40) + fetched(2, 10, 40) + "Fetching page 3 (per_page=10)...\n" +
           "=> error: API returned status 500: down",
       {}},
      {"a page without a response within reach",
       {{1, page(1, 40)}, {2, page(2, 40)}, {4, page(4, 40)}},
       fetched(1, 10, 40) + fetched(2, 10, 40) + "Fetching page 3 (per_page=10)...\n" +
           "=> error: API request failed for page 3: Get \"" + pageUrl(3) + "\": no such host",
       {}},
      {"pages failing beyond reach are never seen",
       {{1, page(1, 50)}, {2, page(2, 20)}, {3, broken}, {5, hangs}},
       fetched(1, 10, 50) + fetched(2, 10, 20) + complete(20) +
           "=> 1.1 1.2 1.3 1.4 1.5 1.6 1.7 1.8 1.9 1.10 2.1 2.2 2.3 2.4 2.5 2.6 2.7 2.8 2.9 2.10",
       {}},
  };
  for (const Row& row : rows) {
    std::map<std::string, Reply> replies;
    for (const auto& [n, reply] : row.pages) replies[pageUrl(n)] = reply;
    // Room ahead for any number of pages, for about one, for none.
    for (uint64_t aheadBytes : {kMaxPageBytes, uint64_t{200}, uint64_t{0}}) {
      for (size_t capacity : {1, 2, 4, 8}) {
        for (Order order : {Order::kNewestFirst, Order::kOldestFirst, Order::kInterleaved}) {
          SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(capacity) +
                       " at once, order " + std::to_string(static_cast<int>(order)) + ", " +
                       std::to_string(aheadBytes) + " bytes ahead");
          FakeTransfers transfers(capacity, replies, order);
          ListingCaps caps = row.caps;
          caps.aheadBytes = aheadBytes;
          EXPECT_EQ(listOver(transfers, caps), kHead + row.printed);
          EXPECT_LE(transfers.peak, capacity);
          // A page still under way once the listing has its answer is given
          // up at once, never waited for.
          for (const std::string& l : transfers.log) EXPECT_NE(l.rfind("gave up ", 0), 0u) << l;
          // One at a time asks for exactly the pages it prints.
          if (capacity == 1) {
            EXPECT_EQ(startsIn(transfers.log), fetchesIn(row.printed));
          }
        }
      }
    }
  }
}

// Retries in the listing: a page asked again whole, its warning under its
// own "Fetching page" line whatever the order pages end in, the listing as
// a clean run's; a page whose attempts ran out fails with today's text; a
// page beyond the stop is never shown and not asked again while it waits.
TEST(Listing, RetriesAPageWholeUnderItsOwnLine) {
  Reply busy{503, "busy"};
  busy.head.retryAfter = "0";
  Reply busyLong = busy;
  busyLong.head.retryAfter = "60";
  const auto cut = [](Reply r) {
    r.cutAfter = 20;
    return r;
  };
  const std::string retry = "; trying again in 0 s (attempt 2 of 5)\n";
  const std::string twoPages =
      "1.1 1.2 1.3 1.4 1.5 1.6 1.7 1.8 1.9 1.10 2.1 2.2 2.3 2.4 2.5 2.6 2.7 2.8 2.9 2.10";
  struct Row {
    const char* name;
    int retries;
    std::map<int64_t, std::vector<Reply>> pages;
    std::string printed;
    size_t page3Requests;  // 0: any number
  } rows[] = {
      {"a 503 on page 2",
       4,
       {{1, {page(1, 20)}}, {2, {busy, page(2, 20)}}},
       fetched(1, 10, 20) +
           "Fetching page 2 (per_page=10)...\n  Warning: page 2: API returned "
           "status 503" +
           retry + "  -> Fetched 10 repositories (total available: 20)\n" + complete(20) + "=> " +
           twoPages,
       0},
      {"a reset mid-page on page 2",
       4,
       {{1, {page(1, 20)}}, {2, {cut(page(2, 20)), page(2, 20)}}},
       fetched(1, 10, 20) +
           "Fetching page 2 (per_page=10)...\n  Warning: page 2: failed to read "
           "response body: Connection reset by peer" +
           retry + "  -> Fetched 10 repositories (total available: 20)\n" + complete(20) + "=> " +
           twoPages,
       0},
      {"attempts spent: today's failure",
       1,
       {{1, {page(1, 20)}}, {2, {busy, busy, page(2, 20)}}},
       fetched(1, 10, 20) + "Fetching page 2 (per_page=10)...\n  Warning: page 2: API returned "
                            "status 503; trying again in 0 s (attempt 2 of 2)\n=> error: API "
                            "returned status 503: busy",
       0},
      {"a page beyond the stop: never shown, asked once",
       4,
       {{1, {page(1, 50)}}, {2, {page(2, 20)}}, {3, {busyLong, page(3, 50)}}},
       fetched(1, 10, 50) + fetched(2, 10, 20) + complete(20) + "=> " + twoPages,
       1},
  };
  for (const Row& row : rows) {
    for (size_t capacity : {1, 4}) {
      for (Order order : {Order::kNewestFirst, Order::kOldestFirst, Order::kInterleaved}) {
        SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(capacity) + " at once, order " +
                     std::to_string(static_cast<int>(order)));
        FakeTransfers fake(capacity, {}, order);
        for (const auto& [n, replies] : row.pages) fake.script(pageUrl(n), replies);
        net::RetryPolicy policy;
        policy.retries = row.retries;
        policy.backoffCap = net::Millis(0);
        net::RetryingTransfers transfers(fake, policy);
        EXPECT_EQ(listOver(transfers, {}), kHead + row.printed);
        if (row.page3Requests > 0) {
          EXPECT_LE(std::count(fake.log.begin(), fake.log.end(), "start " + pageUrl(3)),
                    static_cast<std::ptrdiff_t>(row.page3Requests));
        }
      }
    }
  }
}

// Page 2 comes last, and says the pages after it are past the end. The pages
// fetched meanwhile hold no more than their room together: those that would
// pass it stop, to be asked for again if ever they are judged, and these
// never are.
TEST(Listing, PagesAheadHoldNoMoreThanTheirRoomTogether) {
  std::map<std::string, Reply> replies{{pageUrl(1), page(1, 1000)}, {pageUrl(2), page(2, 20)}};
  const Reply big{200, "{\"total\":1000,\"results\":[\"" + std::string(1000, 'x') + "\"]}"};
  for (int64_t n = 3; n <= 9; ++n) replies[pageUrl(n)] = big;
  FakeTransfers transfers(8, replies, Order::kNewestFirst);
  ListingCaps caps;
  caps.aheadBytes = 1500;  // one of the pages after page 2
  EXPECT_EQ(listOver(transfers, caps),
            kHead + fetched(1, 10, 1000) + fetched(2, 10, 20) + complete(20) +
                "=> 1.1 1.2 1.3 1.4 1.5 1.6 1.7 1.8 1.9 1.10 2.1 2.2 2.3 2.4 2.5 2.6 2.7 2.8 2.9 "
                "2.10");
  std::string refused;
  for (const std::string& url : transfers.refused) refused += url.substr(url.rfind('=') + 1) + " ";
  EXPECT_EQ(refused, "8 7 6 5 4 3 ");  // 9 came first and took the room
}

// Retries and the room ahead together: a page held back for want of room is
// no fault, so it is asked for again in its turn with no Warning and no
// attempt spent, while a page ahead that broke is asked again whole, its
// Warning under its own line, whatever order the pages end in.
TEST(Listing, APageHeldBackIsNoRetry) {
  Reply cut = page(4, 40);
  cut.cutAfter = 20;
  const std::string all =
      "1.1 1.2 1.3 1.4 1.5 1.6 1.7 1.8 1.9 1.10 2.1 2.2 2.3 2.4 2.5 2.6 2.7 2.8 2.9 2.10 3.1 3.2 "
      "3.3 3.4 3.5 3.6 3.7 3.8 3.9 3.10 4.1 4.2 4.3 4.4 4.5 4.6 4.7 4.8 4.9 4.10";
  for (Order order : {Order::kNewestFirst, Order::kOldestFirst, Order::kInterleaved}) {
    SCOPED_TRACE("order " + std::to_string(static_cast<int>(order)));
    std::map<std::string, Reply> replies;
    for (int64_t n = 1; n <= 4; ++n) replies[pageUrl(n)] = page(n, 40);
    FakeTransfers fake(4, replies, order);
    fake.script(pageUrl(4), {cut});
    net::RetryPolicy policy;
    policy.retries = 1;  // a held-back page that spent it would fail
    policy.backoffCap = net::Millis(0);
    net::RetryingTransfers transfers(fake, policy);
    ListingCaps caps;
    caps.aheadBytes = page(3, 40).body.size() + 10;  // one page ahead, not two
    EXPECT_EQ(listOver(transfers, caps),
              kHead + fetched(1, 10, 40) + fetched(2, 10, 40) + fetched(3, 10, 40) +
                  "Fetching page 4 (per_page=10)...\n  Warning: page 4: failed to read response "
                  "body: Connection reset by peer; trying again in 0 s (attempt 2 of 2)\n  -> "
                  "Fetched 10 repositories (total available: 40)\n" +
                  complete(40) + "=> " + all);
    if (order == Order::kNewestFirst) {
      // Page 4 took the room first: page 3 stopped, and was asked for again.
      EXPECT_EQ(fake.refused, std::vector<std::string>{pageUrl(3)});
      EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "start " + pageUrl(3)), 2);
    }
  }
}

}  // namespace
}  // namespace vlkr::satellite
