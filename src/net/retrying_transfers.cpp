/*
 * Puts retries between a caller's sink and the inner transfers. Each attempt runs with a
 * substitute sink whose callbacks record in the Transfer what happened; when the attempt ends,
 * attemptEnded reads those marks and launches again, schedules a wait or hands the outcome out.
 * run() drives this: it launches retries that are due, runs the inner transfers no longer than the
 * next due time, then collects what ended. An entry stays in the map through waits and until
 * takeFinished(), so it keeps its place in the capacity and the callbacks' references stay valid.
 */
#include "net/retrying_transfers.h"

#include <algorithm>
#include <string>
#include <utility>

#include "net/request_hop_internal.h"

namespace vlkr::net {

namespace {

bool unencoded(const Response& r) {
  return r.contentEncoding.empty() || equalsIgnoreCase(r.contentEncoding, "identity");
}

}  // namespace

RetryingTransfers::RetryingTransfers(Transfers& inner, RetryPolicy policy)
    : inner_(inner),
      policy_(std::move(policy)),
      random_(static_cast<std::mt19937::result_type>(Clock::now().time_since_epoch().count())),
      waitsEnd_(Clock::now()) {}

void RetryingTransfers::start(Id id, Request request, Sink sink) {
  // A request over capacity, or one whose id is still held, is dropped with no outcome.
  if (full()) return;
  auto [it, added] = transfers_.try_emplace(id);
  if (!added) return;
  it->second.request = std::move(request);
  it->second.sink = std::move(sink);
  launch(id, it->second);
}

std::optional<uint64_t> RetryingTransfers::resumePoint(const Transfer& t) const {
  // A resume needs a validator, a known length and some but not all of the body: 400 of 1000 bytes
  // gives 400, while 0 or 1000 gives nullopt.
  if (!t.request.resumable || t.wholeNext || !t.handedHead || t.validator.empty() ||
      t.delivered == 0 || t.length <= 0 || t.delivered >= static_cast<uint64_t>(t.length))
    return std::nullopt;
  return t.delivered;
}

void RetryingTransfers::launch(Id id, Transfer& t) {
  // A copy, so the original serves later attempts and Range headers don't pile up on it.
  Request r = t.request;
  // Must come before wholeNext is cleared: resumePoint reads it to turn a refused resume into a
  // whole request.
  t.askedFrom = resumePoint(t);
  t.resumed = false;
  t.wholeNext = false;
  t.statusWait.reset();
  if (t.askedFrom) {
    r.headers.emplace_back("Range", "bytes=" + std::to_string(*t.askedFrom) + "-");
    r.headers.emplace_back("If-Range", t.validator);
  }
  inner_.start(id, std::move(r), attemptSink(t));
}

// The callbacks hold t by reference, which works because std::map never moves its elements.
Sink RetryingTransfers::attemptSink(Transfer& t) {
  Sink s;
  s.onStatus = [this, &t](const Response& r) { return attemptHead(t, r); };
  s.onBody = [&t](std::string_view chunk) -> Error {
    t.delivered += chunk.size();
    return t.sink.onBody ? t.sink.onBody(chunk) : Error();
  };
  if (t.sink.progress) {
    s.progress = [&t](uint64_t got, int64_t length) {
      if (!t.resumed) return t.sink.progress(got, length);
      // The inner transfer counts only the rest: resumed at 400 of 1000, its 100 bytes are
      // reported as 500 of 1000.
      t.sink.progress(*t.askedFrom + got, t.length);
    };
  }
  return s;
}

// Decides what the sink sees of an attempt's head: nothing of a transient
// status that another attempt follows, the rest of a body that fits, or a
// new whole response.
bool RetryingTransfers::attemptHead(Transfer& t, const Response& r) {
  if (isTransientStatus(r.status)) {
    // plannedWait takes the budget share here, and attemptEnded reuses statusWait, so the wait
    // isn't charged twice. With nullopt, the status goes on to the sink as the final answer.
    t.statusWait = plannedWait(t, retryAfterDelay(r.retryAfter, std::chrono::system_clock::now()));
    if (t.statusWait) return false;
  }
  if (t.askedFrom) {
    if (resumeFits(r, *t.askedFrom, t.length)) {
      if (t.sink.onRestart) t.sinkErr = t.sink.onRestart(*t.askedFrom);
      t.resumed = !t.sinkErr;
      return t.resumed;
    }
    // Neither answer carries a usable rest. The whole request that follows has no askedFrom, so it
    // can't come back to this branch.
    if (r.status == 206 || r.status == 416) {
      t.wholeNext = true;
      return false;
    }
  }
  if (t.handedHead && t.sink.onRestart) {
    t.sinkErr = t.sink.onRestart(0);
    if (t.sinkErr) return false;
  }
  t.handedHead = true;
  t.delivered = 0;
  t.length = r.contentLength;
  const bool take = !t.sink.onStatus || t.sink.onStatus(r);
  // Later offsets count from byte 0 of this body, so only a plain, whole 200 leaves a validator
  // behind.
  t.validator = t.request.resumable && r.status == 200 && unencoded(r) ? resumeValidator(r) : "";
  return take;
}

// The wait before t's next attempt, its share of the budget taken; nullopt
// when its attempts are spent or the wait would pass the budget.
std::optional<Millis> RetryingTransfers::plannedWait(Transfer& t,
                                                     const std::optional<Millis>& retryAfter) {
  // attempt starts at 1: with 4 retries, failures of attempts 1 to 4 may get a wait and the fifth
  // is final.
  if (t.attempt > policy_.retries) return std::nullopt;
  const double jitter =
      policy_.jitter ? policy_.jitter() : std::uniform_real_distribution<double>(0, 1)(random_);
  const Millis wait = retryWait(t.attempt, retryAfter, jitter, policy_);
  if (!reserveWait(wait)) {
    t.budgetSpent = true;
    return std::nullopt;
  }
  return wait;
}

// Waits that overlap are counted once: only the part of a new wait beyond
// the end of every earlier one is new time spent waiting.
bool RetryingTransfers::reserveWait(Millis wait) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point end = now + wait;
  const Clock::time_point from = std::max(now, waitsEnd_);
  // A 4 s wait begun at 0 adds 4 s; a 2 s wait begun at 3 s ends at 5 s and adds only 1 s. A
  // refused wait changes neither total.
  const Millis added = end > from ? std::chrono::ceil<Millis>(end - from) : Millis(0);
  if (waited_ + added > policy_.budget) return false;
  waited_ += added;
  waitsEnd_ = std::max(waitsEnd_, end);
  return true;
}

void RetryingTransfers::retryLater(Transfer& t, Millis wait, const HttpsClient::Outcome& failed) {
  // Raised first, so the notice names the attempt to come; failed points to an outcome the caller
  // of retryLater owns, so it's meant for use during onRetry.
  ++t.attempt;
  t.dueAt = Clock::now() + wait;
  if (!t.sink.onRetry) return;
  RetryNotice notice;
  notice.attempt = t.attempt;
  notice.attempts = policy_.retries + 1;
  notice.wait = wait;
  notice.resumeAt = resumePoint(t);
  notice.failed = &failed;
  t.sink.onRetry(notice);
}

void RetryingTransfers::attemptEnded(Finished& f) {
  auto it = transfers_.find(f.id);
  if (it == transfers_.end()) return;
  Transfer& t = it->second;
  HttpsClient::Outcome& o = f.outcome;
  // The order matters: a cancel outranks everything, and the sink's own error comes before the
  // retry marks, so neither is tried again.
  if (o.failure == HttpsClient::Failure::kCancelled) {
    // Ended by its caller: no more attempts.
  } else if (t.sinkErr) {
    o.err = std::move(t.sinkErr);
    o.failure = HttpsClient::Failure::kBody;
    o.transient = false;
  } else if (t.wholeNext) {
    return launch(f.id, t);
  } else if (t.statusWait) {
    return retryLater(t, *t.statusWait, o);
  } else if (o.transient) {
    if (const std::optional<Millis> wait = plannedWait(t, std::nullopt))
      return retryLater(t, *wait, o);
  }
  if (t.resumed) o.response.status = 200;  // the status of the whole it continues
  o.attempts = t.attempt;
  o.retryBudgetSpent = t.budgetSpent;
  handOut(f.id, std::move(o));
}

void RetryingTransfers::handOut(Id id, HttpsClient::Outcome outcome) {
  auto it = transfers_.find(id);
  // Without this, run() would launch a transfer cancelled during its wait once its time came.
  if (it != transfers_.end()) it->second.dueAt.reset();
  done_.push_back({id, std::move(outcome)});
}

void RetryingTransfers::collect() {
  // takeFinished() hands over a separate list and frees the inner slots first, so attemptEnded can
  // start a new attempt while the loop runs.
  for (auto& f : inner_.takeFinished()) attemptEnded(f);
}

Error RetryingTransfers::run(std::chrono::milliseconds timeout, int wakeFd) {
  const Clock::time_point now = Clock::now();
  // Outcomes already waiting for the caller make this a zero wait.
  Millis wait = done_.empty() ? timeout : Millis(0);
  for (auto& [id, t] : transfers_) {
    if (!t.dueAt) continue;
    if (*t.dueAt <= now) {
      // An empty dueAt marks the attempt as under way, which is how cancel() knows to ask the
      // inner transfers.
      t.dueAt.reset();
      launch(id, t);
      continue;
    }
    // Rounded up: 0.4 ms left becomes 1 ms, not a run of zero waits until the time is reached.
    wait = std::min(wait, std::chrono::ceil<Millis>(*t.dueAt - now));
  }
  Error err = inner_.run(wait, wakeFd);
  collect();
  return err;
}

std::vector<Transfers::Finished> RetryingTransfers::takeFinished() {
  // Also picks up requests that ended in start(), without a run() in between.
  collect();
  std::vector<Finished> done;
  done.swap(done_);
  for (const Finished& f : done) transfers_.erase(f.id);
  return done;
}

void RetryingTransfers::cancel(Id id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  Transfer& t = it->second;
  // An attempt under way is ended by the inner transfers, and its outcome arrives through
  // collect(). A waiting one is unknown to them, so its outcome is made here.
  if (!t.dueAt) {
    inner_.cancel(id);
    return;
  }
  HttpsClient::Outcome o;
  o.failure = HttpsClient::Failure::kCancelled;
  o.err = Error::make("cancelled");
  o.attempts = t.attempt;
  handOut(id, std::move(o));
}

}  // namespace vlkr::net
