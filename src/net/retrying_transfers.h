// Transfers tried again when they fail for a reason that may pass (see
// HttpsClient::Outcome::transient and isTransientStatus): one engine for
// both jobs, over other Transfers (the pool, or a test's fake).
//
// - Each request gets up to 1 + policy.retries attempts. Every attempt
//   starts again at the request's own address and follows redirects anew.
// - Between attempts the transfer waits (retryWait), holding its place among
//   the capacity but no connection; the others go on. All waits of the run
//   together, counted once where they overlap, stay within policy.budget:
//   a failure whose wait would pass it is final (retryBudgetSpent).
// - A resumable request whose body broke after some bytes asks for the rest
//   (Range, If-Range with the validator of the response handed over) and
//   takes a 206 only when it fits (resumeFits); otherwise the body starts
//   over from byte 0. A transient status is never handed to the sink while
//   another attempt follows.
// - The sink learns of each retry (onRetry) and of each later attempt's
//   start (onRestart). The outcome handed out is the last attempt's, with
//   the number of attempts made; a resumed body reports status 200.
// A run without failures makes exactly the inner transfers' requests.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "net/retry_rules.h"
#include "net/transfer_pool.h"

namespace vlkr::net {

class RetryingTransfers final : public Transfers {
 public:
  using Clock = std::chrono::steady_clock;
  // inner must outlive this.
  RetryingTransfers(Transfers& inner, RetryPolicy policy);

  size_t capacity() const override { return inner_.capacity(); }
  bool full() const override { return transfers_.size() >= capacity(); }
  void start(Id id, Request request, Sink sink) override;
  Error run(std::chrono::milliseconds timeout, int wakeFd) override;
  std::vector<Finished> takeFinished() override;
  void cancel(Id id) override;

 private:
  struct Transfer {
    Request request;
    Sink sink;
    int attempt = 1;
    bool handedHead = false;                 // the sink was given a head
    uint64_t delivered = 0;                  // body bytes handed over since that head
    std::string validator;                   // of that head; "" when its body cannot be resumed
    int64_t length = -1;                     // that head's Content-Length
    std::optional<Clock::time_point> dueAt;  // waiting for its next attempt

    // The attempt under way.
    std::optional<uint64_t> askedFrom;  // it asked for the rest from this byte
    bool resumed = false;               // and its 206 was taken
    bool wholeNext = false;             // a refused resume: ask again whole, at once
    std::optional<Millis> statusWait;   // ended on a transient status, to retry after this
    bool budgetSpent = false;
    Error sinkErr;  // onRestart refused the new attempt
  };

  void launch(Id id, Transfer& t);
  Sink attemptSink(Transfer& t);
  bool attemptHead(Transfer& t, const Response& response);
  void attemptEnded(Finished& f);
  std::optional<uint64_t> resumePoint(const Transfer& t) const;
  std::optional<Millis> plannedWait(Transfer& t, const std::optional<Millis>& retryAfter);
  bool reserveWait(Millis wait);
  void retryLater(Transfer& t, Millis wait, const HttpsClient::Outcome& failed);
  void handOut(Id id, HttpsClient::Outcome outcome);
  void collect();

  Transfers& inner_;
  RetryPolicy policy_;
  std::mt19937 random_;
  std::map<Id, Transfer> transfers_;  // started, not yet taken
  std::vector<Finished> done_;
  // The run's waits: the time they cover together so far, and where the
  // latest of them ends.
  Millis waited_{0};
  Clock::time_point waitsEnd_;
};

}  // namespace vlkr::net
