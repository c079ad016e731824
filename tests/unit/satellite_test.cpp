// The page decoder of the Satellite client.
// Fetching itself runs against real TLS servers in tests/e2e/test_satellite.py
// and tests/e2e/test_hostile_servers.py.
#include "satellite/satellite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "satellite/paginated_response.h"
#include "satellite/satellite_internal.h"
#include "satellite/server_address.h"
#include "test_support.h"

namespace vlkr::satellite {
namespace {

// Decodes body after an earlier page's element; the earlier one must stay.
Result<PaginatedResponse> decodeAfterEarlierPage(std::string_view body,
                                                 std::vector<std::string>* list) {
  list->push_back("\"earlier\"");
  Result<PaginatedResponse> page = decodePaginatedResponse(body, list);
  EXPECT_EQ(list->front(), "\"earlier\"");
  return page;
}

struct PageCase {
  const char* body;
  int64_t total;
  std::vector<std::string> results;
};

TEST(DecodePaginatedResponse, ReadsTotalAndRawElements) {
  const PageCase cases[] = {
      {R"({"total":25,"results":[{"a":1},2]})", 25, {R"({"a":1})", "2"}},
      {"null", 0, {}},
      {" \n null \t", 0, {}},
      {"{}", 0, {}},
      // inner white space and the server's escapes stay as sent
      {"{\"results\":[ {\"x\" : \"<&>\\u003c\"} , 1.50e3 ]}",
       0,
       {"{\"x\" : \"<&>\\u003c\"}", "1.50e3"}},
      {R"({"results":[null,"s",[1,{}],true]})", 0, {"null", R"("s")", "[1,{}]", "true"}},
      // names ignore letter case; unknown members are skipped whatever their shape
      {R"({"TOTAL":3,"Results":[7],"subtotal":"x","search":{"a":[1,{"b":null}]}})", 3, {"7"}},
      // a later duplicate wins, through a case variant too
      {R"({"total":1,"Total":2})", 2, {}},
      {R"({"results":[1],"RESULTS":[2,3]})", 0, {"2", "3"}},
      // null keeps the number and empties the list
      {R"({"total":5,"total":null})", 5, {}},
      {R"({"results":[1],"results":null})", 0, {}},
      {R"({"total":null,"results":null})", 0, {}},
      {R"({"total":-3})", -3, {}},
      {R"({"total":-0})", 0, {}},
      {R"({"results":["\ud800\u00e9"]})", 0, {R"("\ud800\u00e9")"}},
      {R"({"total":9223372036854775807})", INT64_MAX, {}},
      {R"({"total":-9223372036854775808})", INT64_MIN, {}},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<std::string> list;
    Result<PaginatedResponse> page = decodeAfterEarlierPage(c.body, &list);
    ASSERT_OK(page);
    EXPECT_EQ(page.value.Total, c.total);
    EXPECT_EQ(page.value.Received, c.results.size());
    uint64_t bytes = 0;
    for (const std::string& e : c.results) bytes += e.size();
    EXPECT_EQ(page.value.ReceivedBytes, bytes);
    std::vector<std::string> want = c.results;
    want.insert(want.begin(), "\"earlier\"");
    EXPECT_EQ(list, want);
  }
}

TEST(DecodePaginatedResponse, RejectsWrongTypesAndBrokenJson) {
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"total":"25"})", "cannot unmarshal string into member total of type int64"},
      {R"({"total":1.5})", "cannot unmarshal number 1.5 into member total of type int64"},
      {R"({"total":1e2})", "cannot unmarshal number 1e2 into member total of type int64"},
      {R"({"total":10.0})", "cannot unmarshal number 10.0 into member total of type int64"},
      {R"({"total":9223372036854775808})",
       "cannot unmarshal number 9223372036854775808 into member total of type int64"},
      {R"({"total":true})", "cannot unmarshal bool into member total of type int64"},
      {R"({"total":[1]})", "cannot unmarshal array into member total of type int64"},
      {R"({"results":{}})", "cannot unmarshal object into member results of type array"},
      {R"({"results":"x"})", "cannot unmarshal string into member results of type array"},
      {R"({"results":5})", "cannot unmarshal number into member results of type array"},
      {R"({"results":[1],"total":"x"})", "cannot unmarshal string into member total of type int64"},
      {"[]", "cannot unmarshal array into value of type object"},
      {R"("page")", "cannot unmarshal string into value of type object"},
      {"42", "cannot unmarshal number into value of type object"},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"total":1} x)", "invalid character 'x' after top-level value"},
      {R"({"total":1}{})", "invalid character '{' after top-level value"},
      {R"({"total":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"total":1)", "unexpected end of JSON input"},
      {R"({"results":[1,2)", "unexpected end of JSON input"},
      {R"({"total":"x","results":[})",
       "invalid character '}' looking for beginning of value"},  // a syntax error after a type
                                                                 // mismatch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<std::string> list;
    EXPECT_EQ(decodeAfterEarlierPage(c.body, &list).err.text(), c.error);
    EXPECT_EQ(list.size(), 1u);  // nothing of a failed page is kept
  }
}

TEST(DecodePaginatedResponse, SurvivesDeepNestingInsideAnElement) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::vector<std::string> list;
  EXPECT_EQ(
      vlkr_test::errorOf(decodePaginatedResponse(R"({"results":[)" + deep + "]}", &list)).text(),
      "exceeded max depth");
  EXPECT_EQ(vlkr_test::errorOf(decodePaginatedResponse(deep, &list)).text(), "exceeded max depth");
  EXPECT_TRUE(list.empty());
}

// Elements of any size come back byte for byte and in order; a later
// "results" drops every element of the earlier one, however large.
TEST(DecodePaginatedResponse, KeepsElementsOfAnySizeInOrder) {
  std::vector<std::string> elements;
  for (size_t size : {0, 1, 15, 16, (1 << 20) + 5, 3})
    elements.push_back('"' + std::string(size, static_cast<char>('a' + elements.size())) + '"');
  std::string results;
  uint64_t bytes = 0;
  for (const std::string& e : elements) {
    results += (results.empty() ? "" : ",") + e;
    bytes += e.size();
  }
  const std::string dropped = "\"" + std::string(3 << 20, 'z') + "\"";
  std::vector<std::string> list;
  Result<PaginatedResponse> page = decodeAfterEarlierPage(
      R"({"results":[)" + dropped + R"(,"after"],"Results":[)" + results + "]}", &list);
  ASSERT_OK(page);
  EXPECT_EQ(page.value.Received, elements.size());
  EXPECT_EQ(page.value.ReceivedBytes, bytes);
  elements.insert(elements.begin(), "\"earlier\"");
  EXPECT_EQ(list, elements);
}

// The listing's caps: the cap itself passes, one more fails, by count and
// by bytes, at their real values and at lowered ones.
TEST(SatelliteLimits, TheCapPassesAndOneMoreFails) {
  const ListingCaps caps;  // the real ones
  EXPECT_OK(checkListingSize(kMaxListingRepositories, kMaxListingBytes, caps, 100000));
  EXPECT_EQ(checkListingSize(kMaxListingRepositories + 1, 0, caps, 100000).text(),
            "failed to keep the listing at page 100000: more than 1000000 repositories");
  EXPECT_EQ(checkListingSize(1, kMaxListingBytes + 1, caps, 7).text(),
            "failed to keep the listing at page 7: the repositories take more than 1073741824 "
            "bytes");

  ListingCaps small;
  small.bytes = 10;
  small.repositories = 2;
  EXPECT_OK(checkListingSize(2, 10, small, 2));
  EXPECT_EQ(checkListingSize(2, 11, small, 3).text(),
            "failed to keep the listing at page 3: the repositories take more than 10 bytes");
  EXPECT_EQ(checkListingSize(3, 10, small, 4).text(),
            "failed to keep the listing at page 4: more than 2 repositories");
  // Over both: the bytes are named.
  EXPECT_EQ(checkListingSize(3, 11, small, 5).text(),
            "failed to keep the listing at page 5: the repositories take more than 10 bytes");
}

// Every request carries the password: http is told so, and anything that
// does not start with https:// and a host is refused before it is saved.
TEST(RequireHttps, RefusesEverythingButHttpsWithAHost) {
  const std::string mustStart =
      "the Satellite address must start with https:// (for example "
      "https://satellite.example.com)";
  const struct {
    const char* url;
    const char* httpShown;  // the address as the http refusal quotes it
    bool passes;
  } cases[] = {
      {"https://sat.example.com", nullptr, true},
      {"HTTPS://sat.example.com:8443/x", nullptr, true},
      {"hTTps://[::1]:8443", nullptr, true},
      {"https://u:pw@sat", nullptr, true},
      {"sat.example.com", nullptr, false},
      {"127.0.0.1:8443", nullptr, false},
      {"localhost:8443", nullptr, false},
      {"//sat.example.com", nullptr, false},
      {"", nullptr, false},
      {"https//sat", nullptr, false},
      {"https:/sat", nullptr, false},
      {"https:///sat", nullptr, false},
      {"https://", nullptr, false},
      {"https://:8443", nullptr, false},
      {"ftp://h", nullptr, false},
      {"https+x://h", nullptr, false},
      {"sat:443", nullptr, false},
      {"http://sat.example.com", R"("http://sat.example.com")", false},
      {"HTTP://h", R"("HTTP://h")", false},
      {"hTtP://h", R"("hTtP://h")", false},
      // a password in the address is not repeated, a control byte not shown raw
      {"http://u:pw@h\x1b[2J", R"("http://u:***@h\x1b[2J")", false},
  };
  for (const auto& c : cases) {
    std::string want;
    if (c.httpShown) {
      want = std::string("https is required for the Satellite server address ") + c.httpShown +
             ": the user name and password are sent over https only";
    } else if (!c.passes) {
      want = mustStart;
    }
    EXPECT_EQ(RequireHttps(c.url).text(), want) << c.url;
  }
}

}  // namespace
}  // namespace vlkr::satellite
