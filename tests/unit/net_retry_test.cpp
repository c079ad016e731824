// The retry rules, first as pure functions, then through RetryingTransfers
// over the fake transfers of the window tests: each row scripts the answers
// to one file's or page's requests and states what the sink was told, the
// requests sent and the outcome handed out.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "fake_transfers.h"
#include "net/request_hop_internal.h"
#include "net/retry_rules.h"
#include "net/retrying_transfers.h"

namespace vlkr::net {
namespace {

using vlkr_test::FakeTransfers;
using vlkr_test::Order;
using vlkr_test::Reply;

// The transient statuses are a chosen list, not a range: 501 and 505 are server errors as well,
// yet count as final, so a test such as "500 and above" would fail the second loop.
TEST(RetryRules, TransientStatuses) {
  for (long s : {408L, 429L, 500L, 502L, 503L, 504L}) EXPECT_TRUE(isTransientStatus(s)) << s;
  for (long s : {200L, 206L, 301L, 400L, 401L, 403L, 404L, 416L, 501L, 505L})
    EXPECT_FALSE(isTransientStatus(s)) << s;
}

// Transport failures: what the network did may pass, what a peer or we
// ourselves refused does not.
TEST(RetryRules, WhichTransportFailuresMayPass) {
  using R = Hop::Refusal;
  // The curl code alone does not settle a case. CURLE_RECV_ERROR and CURLE_SSL_CONNECT_ERROR both
  // appear with either verdict: transient with ECONNRESET, final when the errno is 0 and the text
  // tells of a TLS alert. So the rule needs the code, the errno, the error text and our own
  // refusal together.
  const struct {
    CURLcode rc;
    long osErrno;
    const char* text;
    // Tells why our side ended the transfer. A stall or a too slow transfer may pass on another
    // try; a body or head over its limit, lack of memory or malformed input may not.
    R refusal;
    bool transient;
  } cases[] = {
      {CURLE_RECV_ERROR, ECONNRESET, "Recv failure: Connection reset by peer", R::kNone, true},
      {CURLE_PARTIAL_FILE, 0, "transfer closed with 100 bytes remaining to read", R::kNone, true},
      {CURLE_GOT_NOTHING, 0, "Empty reply from server", R::kNone, true},
      {CURLE_SEND_ERROR, EPIPE, "Send failure: Broken pipe", R::kNone, true},
      {CURLE_OPERATION_TIMEDOUT, 0, "Connection timed out after 30001 milliseconds", R::kNone,
       true},
      {CURLE_ABORTED_BY_CALLBACK, 0, "", R::kStalled, true},
      {CURLE_ABORTED_BY_CALLBACK, 0, "", R::kTooSlow, true},
      {CURLE_SSL_CONNECT_ERROR, ECONNRESET, "OpenSSL SSL_connect: Connection reset by peer",
       R::kNone, true},
      // A refused client certificate: told by an alert, in or after the handshake.
      {CURLE_RECV_ERROR, 0,
       "OpenSSL SSL_read: error:0A00045C:SSL routines::tlsv13 alert "
       "certificate required, errno 0",
       R::kNone, false},
      {CURLE_SSL_CONNECT_ERROR, 0, "error:0A000410:SSL routines::sslv3 alert handshake failure",
       R::kNone, false},
      {CURLE_PEER_FAILED_VERIFICATION, 0, "SSL certificate problem: unable to get local issuer",
       R::kNone, false},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, "Failed to connect to 127.0.0.1 port 1", R::kNone,
       false},
      {CURLE_WRITE_ERROR, 0, "", R::kBodyTooLarge, false},
      {CURLE_WRITE_ERROR, 0, "", R::kHeadTooLarge, false},
      {CURLE_WRITE_ERROR, 0, "", R::kOutOfMemory, false},
      {CURLE_WRITE_ERROR, 0, "", R::kMalformed, false},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, "Protocol \"ftp\" not supported", R::kNone, false},
      // A name that does not exist is no temporary failure.
      {CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host: nothing.invalid", R::kNone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The host is the same for all rows and lies under .invalid, a top-level domain reserved never
    // to exist, so the name lookup row has a fixed answer on any machine.
    EXPECT_EQ(isTransientFailure(c.rc, c.osErrno, c.text, c.refusal, "nothing.invalid"),
              c.transient);
  }
}

// The clock is passed in, so the date rows give exact waits: with now at 08:49:37, a date of
// 08:49:47 is 10 seconds off, hence 10000 ms. The three date rows in the future use the three
// forms HTTP dates may take.
TEST(RetryRules, RetryAfterInSecondsOrAsADate) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  const struct {
    const char* value;
    // nullopt means the header gives no usable wait, which differs from Millis(0), a valid order
    // to retry at once. A past date gives the second, not the first. The row with the huge number
    // expects the largest whole count of seconds whose milliseconds still fit in 64 bits.
    std::optional<Millis> want;
  } cases[] = {
      {"0", Millis(0)},
      {"7", Millis(7000)},
      {"99999999999999999999999", Millis(INT64_MAX / 1000 * 1000)},  // huge: the cap decides
      {"Sun, 06 Nov 1994 08:49:47 GMT", Millis(10'000)},
      {"Sunday, 06-Nov-94 08:50:37 GMT", Millis(60'000)},
      {"Sun Nov  6 08:49:40 1994", Millis(3'000)},
      {"Sun, 06 Nov 1994 08:00:00 GMT", Millis(0)},  // past: at once
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(retryAfterDelay(c.value, now), c.want);
  }
  // The explicit length of 2 keeps the NUL byte in the view; a plain C string would end before it
  // and read as a valid "1". A digit followed by NUL has to be rejected like other trailing text.
  EXPECT_EQ(retryAfterDelay(std::string_view("1\0", 2), now), std::nullopt);
}

TEST(RetryRules, WaitsDoubleWithJitterUpToTheirCaps) {
  // The rows rest on the default policy, so changing its backoff base or its caps means working
  // out the expected waits again.
  const RetryPolicy policy;
  const struct {
    int retry;
    std::optional<Millis> retryAfter;
    // Jitter scales the wait from three quarters at 0.0 to nearly five quarters towards 1.0, and
    // 0.5 leaves it as it is. Retry 4 has a base of 8000 ms, so 0.0 gives 6000 and 0.999 gives
    // 8000 * 1.2495 = 9996. The cap comes after the jitter: retry 7 has a base of 64000, which
    // gives 48000 at 0.0, while capping first would give 45000.
    double jitter;
    Millis want;
  } cases[] = {
      {1, std::nullopt, 0.5, Millis(1000)},   {2, std::nullopt, 0.5, Millis(2000)},
      {3, std::nullopt, 0.5, Millis(4000)},   {4, std::nullopt, 0.0, Millis(6000)},
      {4, std::nullopt, 0.999, Millis(9996)}, {6, std::nullopt, 0.5, Millis(32000)},
      {7, std::nullopt, 0.0, Millis(48000)},  {7, std::nullopt, 0.5, Millis(60000)},
      {40, std::nullopt, 0.5, Millis(60000)},  // no overflow on many retries
      {1, Millis(5000), 0.9, Millis(5000)},    // the server's word, no jitter
      {9, Millis(0), 0.5, Millis(0)},         {1, Millis(600'000), 0.5, Millis(120'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry);
    EXPECT_EQ(retryWait(c.retry, c.retryAfter, c.jitter, policy), c.want);
  }
}

// A resumed body is glued to bytes from an earlier answer, so both must come from the same version
// of the file. The first half checks what can vouch for that, the second whether a 206 continues
// exactly where the bytes held end.
TEST(RetryRules, ResumeNeedsAStrongValidatorAndAFittingRange) {
  Response r;
  EXPECT_EQ(resumeValidator(r), "");
  r.lastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
  EXPECT_EQ(resumeValidator(r), r.lastModified);
  // Last-Modified is still set here, so the weak ETag is passed over in favour of it. Once a
  // strong ETag is present, that one wins over the date.
  r.etag = "W/\"weak\"";
  EXPECT_EQ(resumeValidator(r), r.lastModified);
  r.etag = "\"strong\"";
  EXPECT_EQ(resumeValidator(r), "\"strong\"");

  const struct {
    long status;
    const char* range;
    const char* encoding;
    bool fits;
  } cases[] = {
      {206, "bytes 100-999/1000", "", true},
      {206, "bytes 100-999/1000", "identity", true},
      {206, "bytes 100-999/1000", "gzip", false},
      {206, "bytes 0-999/1000", "", false},    // from the start: not where we broke
      {206, "bytes 100-999/2000", "", false},  // another length: another file
      {206, "bytes 100-499/1000", "", false},  // not to the end
      {206, "bytes 100-999/*", "", false},
      {206, "bytes */1000", "", false},
      {206, "items 100-999/1000", "", false},
      {206, "bytes 100-999/1000x", "", false},
      {206, "", "", false},
      {200, "bytes 100-999/1000", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Response partial;
    partial.status = c.status;
    partial.contentRange = c.range;
    partial.contentEncoding = c.encoding;
    // 100 is the count of bytes already held and 1000 the full length known from before. Byte
    // positions start at 0, so the only fitting range begins at 100 and ends at 999.
    EXPECT_EQ(resumeFits(partial, 100, 1000), c.fits);
  }
}

// What a sink was told, in order.
struct Told {
  // Holds one entry per call, each closed by a semicolon, so a single string comparison checks
  // both the calls and their order. Body chunks leave no entry, which keeps the expected text free
  // of how the body was split.
  std::string events;
  // The bytes as a real receiver would hold them: chunks are appended and a restart cuts them
  // back.
  std::string body;
};

// The callbacks keep a reference to told, so it must outlive the transfer that owns the sink.
Sink recordingSink(Told& told) {
  Sink s;
  s.onStatus = [&told](const Response& r) {
    told.events += "head " + std::to_string(r.status) + ";";
    return true;
  };
  s.onBody = [&told](std::string_view chunk) -> Error {
    told.body.append(chunk);
    return {};
  };
  s.onRetry = [&told](const RetryNotice& n) {
    // The attempt is the number of the one about to start, and attempts counts the first request
    // too: with four retries the first failure reads "2/5".
    told.events += "retry " + std::to_string(n.attempt) + "/" + std::to_string(n.attempts);
    // Set only when the next attempt will ask for the rest of the body. Its absence in the text
    // shows that the whole is asked for again.
    if (n.resumeAt) told.events += " at " + std::to_string(*n.resumeAt);
    const HttpsClient::Outcome& f = *n.failed;
    told.events +=
        f.err ? " (" + f.err.text() + ");" : " (" + std::to_string(f.response.status) + ");";
  };
  s.onRestart = [&told](uint64_t from) -> Error {
    told.events += "restart " + std::to_string(from) + ";";
    // Keeps the first from bytes and drops what came after; 0 empties the body. An offset past the
    // bytes held would pad with NULs, and the body comparison would then fail.
    told.body.resize(from);
    return {};
  };
  return s;
}

// Runs one transfer of url to its end.
HttpsClient::Outcome runOne(Transfers& t, const std::string& url, bool resumable, Told& told) {
  t.start(1, {url, {}, resumable}, recordingSink(told));
  for (int i = 0; i < 10000; ++i) {
    (void)t.run(Millis(1), -1);
    // The outcome is moved out because f refers into a temporary list that is gone once the
    // function returns.
    for (auto& f : t.takeFinished()) return std::move(f.outcome);
  }
  ADD_FAILURE() << "never finished";
  return {};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// The default ETag is a strong one, so a cut answer can be resumed unless a row passes an empty or
// weak tag.
Reply whole(const std::string& body, const char* etag = "\"v1\"") {
  Reply r{200, body};
  r.head.etag = etag;
  return r;
}
// Works on a copy, so the same base reply can be used both cut and uncut. The count is of this
// reply's own body: a partial that starts at 3 and is cut after 4 bytes leaves the sink with 7. A
// cut at 0 breaks before the head is handed over.
Reply cut(Reply r, size_t after) {
  r.cutAfter = after;
  return r;
}
// The short body shows up in the rows where an error answer reaches the sink, which proves that
// its body was delivered along with the head.
Reply status(long code, const char* retryAfter = "") {
  Reply r{code, "busy"};
  r.head.retryAfter = retryAfter;
  return r;
}
// The range is not checked against the body here, so a row must keep the two in line or mismatch
// them on purpose.
Reply partial(const std::string& body, const char* range) {
  Reply r{206, body};
  r.head.contentRange = range;
  return r;
}
Reply gzipped(Reply r) {
  r.head.contentEncoding = "gzip";
  return r;
}

// A resumed answer brings "restart N" but no second "head", since to the sink it is still the
// first answer. Any other answer after a cut brings "restart 0" first and then its own head. The
// restart comes only once there is an answer to deliver, not at the failure, so a 503 in between
// leaves the held bytes alone.
TEST(RetryingTransfers, TriesAgainResumesOrStartsOverByTheRules) {
  const std::string file = "0123456789";  // a 10-byte file
  const std::string changed = "ABCDEFGHIJKL";
  Reply noValidator = whole(file, "");
  Reply reset = cut(whole(file), 0);
  Reply refused = reset;
  // Same break as reset, but marked as a refusal, so it must end the transfer after one request,
  // with no event and status 0.
  refused.refused = true;
  struct Row {
    const char* name;
    bool resumable;
    // Retries come on top of the first request, so 0 means a single attempt and 4 means up to
    // five.
    int retries;
    std::vector<Reply> replies;
    std::string events;    // what the sink was told
    std::string requests;  // what was sent, one a line
    std::string body;      // what the sink holds at the end
    long status;
    // Not always the number of requests. When a 206 does not fit, the file is asked for whole
    // again within the same attempt, with no retry told, so that row sends three requests and
    // counts two attempts.
    int attempts;
  } rows[] = {
      {"a reset before the head: asked again whole",
       true,
       4,
       {reset, whole(file)},
       "retry 2/5 (Get \"/f\": Connection reset by peer);head 200;",
       "start /f\nstart /f\n",
       file,
       200,
       2},
      {"cut mid-body: the rest asked for and taken",
       true,
       4,
       {cut(whole(file), 4), partial(file.substr(4), "bytes 4-9/10")},
       "head 200;retry 2/5 at 4 (Connection reset by peer);restart 4;",
       "start /f\nstart /f Range=bytes=4- If-Range=\"v1\"\n",
       file,
       200,
       2},
      {"cut twice: resumed twice, each from where it broke",
       true,
       4,
       {cut(whole(file), 3), cut(partial(file.substr(3), "bytes 3-9/10"), 4),
        partial(file.substr(7), "bytes 7-9/10")},
       "head 200;retry 2/5 at 3 (Connection reset by peer);restart 3;"
       "retry 3/5 at 7 (Connection reset by peer);restart 7;",
       "start /f\nstart /f Range=bytes=3- If-Range=\"v1\"\nstart /f Range=bytes=7- "
       "If-Range=\"v1\"\n",
       file,
       200,
       3},
      {"Last-Modified stands in for a missing ETag",
       true,
       4,
       {[&] {
          // Built in place because whole has no parameter for Last-Modified. The empty ETag leaves
          // the date as the only validator.
          Reply r = cut(whole(file, ""), 5);
          r.head.lastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
          return r;
        }(),
        partial(file.substr(5), "bytes 5-9/10")},
       "head 200;retry 2/5 at 5 (Connection reset by peer);restart 5;",
       "start /f\nstart /f Range=bytes=5- If-Range=Sun, 06 Nov 1994 08:49:37 GMT\n",
       file,
       200,
       2},
      {"the file changed: a 200 gives the new whole",
       true,
       4,
       {cut(whole(file), 4), whole(changed, "\"v2\"")},
       "head 200;retry 2/5 at 4 (Connection reset by peer);restart 0;head 200;",
       "start /f\nstart /f Range=bytes=4- If-Range=\"v1\"\n",
       changed,
       200,
       2},
      {"a 206 that does not fit: asked again whole at once",
       true,
       4,
       {cut(whole(file), 4), partial(file.substr(2), "bytes 2-9/10"), whole(file)},
       "head 200;retry 2/5 at 4 (Connection reset by peer);restart 0;head 200;",
       "start /f\nstart /f Range=bytes=4- If-Range=\"v1\"\nstart /f\n",
       file,
       200,
       2},
      {"no validator: no Range, the body starts over",
       true,
       4,
       {cut(noValidator, 4), noValidator},
       "head 200;retry 2/5 (Connection reset by peer);restart 0;head 200;",
       "start /f\nstart /f\n",
       file,
       200,
       2},
      {"a weak ETag is no validator",
       true,
       4,
       {cut(whole(file, "W/\"w\""), 4), whole(file)},
       "head 200;retry 2/5 (Connection reset by peer);restart 0;head 200;",
       "start /f\nstart /f\n",
       file,
       200,
       2},
      {"gzip-encoded: starts over",
       true,
       4,
       {cut(gzipped(whole(file)), 4), gzipped(whole(file))},
       "head 200;retry 2/5 (Connection reset by peer);restart 0;head 200;",
       "start /f\nstart /f\n",
       file,
       200,
       2},
      {"a page is never resumed",
       false,
       4,
       {cut(whole(file), 4), whole(file)},
       "head 200;retry 2/5 (Connection reset by peer);restart 0;head 200;",
       "start /f\nstart /f\n",
       file,
       200,
       2},
      {"transient statuses are never handed over while attempts remain",
       true,
       4,
       {status(503, "0"), status(429), status(502), whole(file)},
       "retry 2/5 (503);retry 3/5 (429);retry 4/5 (502);head 200;",
       "start /f\nstart /f\nstart /f\nstart /f\n",
       file,
       200,
       4},
      {"a 503 after a cut keeps the bytes: the next attempt resumes",
       true,
       4,
       {cut(whole(file), 6), status(503), partial(file.substr(6), "bytes 6-9/10")},
       "head 200;retry 2/5 at 6 (Connection reset by peer);retry 3/5 at 6 (503);restart 6;",
       "start /f\nstart /f Range=bytes=6- If-Range=\"v1\"\nstart /f Range=bytes=6- "
       "If-Range=\"v1\"\n",
       file,
       200,
       3},
      {"attempts spent: the last answer is handed over",
       true,
       2,
       {status(500), status(504), status(503)},
       "retry 2/3 (500);retry 3/3 (504);head 503;",
       "start /f\nstart /f\nstart /f\n",
       "busy",
       503,
       3},
      {"a cut file whose attempts ran out starts over for its last answer",
       true,
       1,
       {cut(whole(file), 4), status(503)},
       "head 200;retry 2/2 at 4 (Connection reset by peer);restart 0;head 503;",
       "start /f\nstart /f Range=bytes=4- If-Range=\"v1\"\n",
       "busy",
       503,
       2},
      {"no retries: today's single request",
       true,
       0,
       {status(503)},
       "head 503;",
       "start /f\n",
       "busy",
       503,
       1},
      {"404 is final",
       true,
       4,
       {status(404), whole(file)},
       "head 404;",
       "start /f\n",
       "busy",
       404,
       1},
      {"403 is final",
       true,
       4,
       {status(403), whole(file)},
       "head 403;",
       "start /f\n",
       "busy",
       403,
       1},
      {"a refusal is final", true, 4, {refused, whole(file)}, "", "start /f\n", "", 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fake for each row, so that no scripted reply or logged request carries over from the
    // row before.
    FakeTransfers fake(4, {}, Order::kOldestFirst);
    fake.script("/f", row.replies);
    RetryPolicy policy;
    policy.retries = row.retries;
    // With both caps at zero, computed waits and those named by the server shrink to nothing, so
    // the table runs without sleeping.
    policy.backoffCap = policy.retryAfterCap = Millis(0);
    RetryingTransfers transfers(fake, policy);
    Told told;
    const HttpsClient::Outcome out = runOne(transfers, "/f", row.resumable, told);
    EXPECT_EQ(told.events, row.events);
    EXPECT_EQ(joined(fake.log), row.requests);
    EXPECT_EQ(told.body, row.body);
    EXPECT_EQ(out.response.status, row.status);
    EXPECT_EQ(out.attempts, row.attempts);
    // Holds for the rows that ran out of attempts too: using up the retries and using up the
    // waiting budget are told apart.
    EXPECT_FALSE(out.retryBudgetSpent);
  }
}

// Waits that overlap count once against the budget; the failure whose wait
// would pass it is final and says so.
TEST(RetryingTransfers, TheBudgetEndsTheWaits) {
  FakeTransfers fake(4, {}, Order::kOldestFirst);
  // The server names a wait of one second, which is taken without jitter. The computed backoff
  // could fall anywhere from 750 to about 1250 ms and blur the time bounds below.
  for (const char* url : {"/a", "/b", "/c"}) fake.script(url, {status(503, "1"), status(503, "1")});
  fake.script("/c", {status(503, "1")});
  RetryPolicy policy;
  // Room for one wait of a second but not two. Were the overlapping waits of /a and /b added up,
  // they would come to 2000 ms and one of the two would be refused its first retry.
  policy.budget = Millis(1500);
  RetryingTransfers transfers(fake, policy);
  Told a, b, c;
  transfers.start(1, {"/a", {}, true}, recordingSink(a));
  transfers.start(2, {"/b", {}, true}, recordingSink(b));
  std::vector<Transfers::Finished> done;
  const auto began = std::chrono::steady_clock::now();
  while (done.size() < 2) {
    (void)transfers.run(Millis(5), -1);
    for (auto& f : transfers.takeFinished()) done.push_back(std::move(f));
  }
  // /a and /b waited one second together; the second wait of each would pass the budget.
  const auto took = std::chrono::steady_clock::now() - began;
  // The lower bound shows that the first wait was really taken, the upper one that no second wait
  // was: two in a row would need at least 2000 ms.
  EXPECT_GE(took, Millis(1000));
  EXPECT_LT(took, Millis(1900));
  for (const auto& f : done) {
    EXPECT_EQ(f.outcome.response.status, 503);
    EXPECT_EQ(f.outcome.attempts, 2);
    // Set although only two of the five attempts were used, which tells the caller that the budget
    // and not the retry count ended it.
    EXPECT_TRUE(f.outcome.retryBudgetSpent);
  }
  EXPECT_EQ(a.events, "retry 2/5 (503);head 503;");
  // Spent: a later transfer's first transient failure is final.
  const HttpsClient::Outcome late = runOne(transfers, "/c", true, c);
  // No retry is told at all: about a second of the 1500 ms is gone, so another full second no
  // longer fits.
  EXPECT_EQ(c.events, "head 503;");
  EXPECT_EQ(late.attempts, 1);
  EXPECT_TRUE(late.retryBudgetSpent);
}

// A transfer waiting for its next attempt holds its place, no request; a
// cancel ends it at once.
TEST(RetryingTransfers, AWaitHoldsItsPlaceAndEndsOnCancel) {
  FakeTransfers fake(2, {}, Order::kOldestFirst);
  // A wait far longer than the test itself, so /a is still waiting when it is cancelled.
  fake.script("/a", {status(503, "60")});
  fake.script("/b", {whole("b")});
  fake.script("/c", {whole("c")});
  RetryingTransfers transfers(fake, RetryPolicy());
  Told a, b, c;
  transfers.start(1, {"/a", {}, true}, recordingSink(a));
  transfers.start(2, {"/b", {}, true}, recordingSink(b));
  EXPECT_TRUE(transfers.full());
  std::vector<Transfers::Finished> done;
  for (int i = 0; i < 100 && done.empty(); ++i) {
    (void)transfers.run(Millis(1), -1);
    done = transfers.takeFinished();
  }
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, 2u);  // the other went on
  // The notice is given when the wait begins, not when the next request goes out; the log at the
  // end shows that /a was sent only once.
  EXPECT_EQ(a.events, "retry 2/5 (503);");
  // Takes the place /b gave back. Of the two places, one is now held by a request and the other by
  // a wait.
  transfers.start(3, {"/c", {}, true}, recordingSink(c));
  EXPECT_TRUE(transfers.full()) << "the waiting one still holds its place";
  transfers.cancel(1);
  // Taken with no run in between: the cancelled transfer must be ready at once, and /c, not yet
  // driven, cannot be in the list.
  done = transfers.takeFinished();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].outcome.failure, HttpsClient::Failure::kCancelled);
  EXPECT_FALSE(transfers.full());
  // The single line for /a shows that the cancel also dropped the planned second attempt.
  EXPECT_EQ(joined(fake.log), "start /a\nstart /b\nstart /c\n");
}

}  // namespace
}  // namespace vlkr::net
