// Transfers without a network, for the tests of the windows that drive
// net::Transfers: each address has a reply, and run() moves the transfers on
// in the order a test chose, so a test can state what a window prints and
// keeps whatever order its transfers finish in.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "net/transfer_pool.h"

namespace vlkr_test {

// What the fake answers for an address; an address without a reply gets no
// response at all.
struct Reply {
  long status = 200;
  std::string body;
  bool hangs = false;  // never sends a byte: only cancel() or the fake's patience ends it
  // The head's other fields; a Content-Length left at -1 is the body's size.
  vlkr::net::Response head = {};
  // The connection breaks (a transient failure) after this many body bytes;
  // 0: before the head.
  std::optional<size_t> cutAfter = std::nullopt;
  // The failure is final rather than transient (cutAfter 0 only: a refused handshake).
  bool refused = false;
};

// Which transfer a run() moves on.
enum class Order {
  kNewestFirst,  // the last one started runs to its end: finishes come in reverse
  kOldestFirst,  // the first one started runs to its end: finishes come in order
  kInterleaved,  // every transfer under way gets one piece of its body
};

class FakeTransfers : public vlkr::net::Transfers {
 public:
  using Failure = vlkr::net::HttpsClient::Failure;
  // Runs in which only hanging transfers were under way, before the fake
  // gives them up: a window that waits for one fails its test, not hangs it.
  static constexpr int kPatience = 1000;

  FakeTransfers(size_t capacity, std::map<std::string, Reply> replies, Order order)
      : capacity_(capacity), replies_(std::move(replies)), order_(order) {}

  size_t capacity() const override { return capacity_; }
  bool full() const override { return running_.size() + done_.size() >= capacity_; }

  // The replies to the next requests for url, one a request, before its fixed one.
  void script(const std::string& url, std::vector<Reply> replies) {
    auto& queue = scripts_[url];
    queue.insert(queue.end(), replies.begin(), replies.end());
  }

  void start(Id id, vlkr::net::Request request, vlkr::net::Sink sink) override {
    std::string line = "start " + request.url;
    for (const auto& [name, value] : request.headers) {
      if (name == "Range" || name == "If-Range") line += " " + name + "=" + value;
    }
    log.push_back(line);
    Transfer t{id, request.url, std::move(sink)};
    auto scripted = scripts_.find(request.url);
    if (scripted != scripts_.end() && !scripted->second.empty()) {
      t.reply = scripted->second.front();
      scripted->second.pop_front();
    } else if (auto fixed = replies_.find(request.url); fixed != replies_.end()) {
      t.reply = fixed->second;
    }
    running_.push_back(std::move(t));
    peak = std::max(peak, running_.size());
  }

  vlkr::Error run(std::chrono::milliseconds timeout, int wakeFd) override {
    if (running_.empty() && wakeFd < 0) {
      // Nothing under way and nothing to wake for: a caller that keeps
      // waiting so waits forever. A retry's wait passes its time here, as
      // the pool would sleep it, though never long enough to pass the
      // fake's patience.
      if (++idleRuns_ >= kPatience) {
        ADD_FAILURE() << "waited with nothing under way";
        std::abort();
      }
      const auto nap = std::min(timeout, kIdleNap);
      if (nap.count() > 0 && ::poll(nullptr, 0, static_cast<int>(nap.count())) < 0)
        return vlkr::Error::make("poll failed");
      return {};
    }
    if (running_.empty()) {
      // Only the caller's wake descriptor can bring news: wait for it as the pool would.
      pollfd p{wakeFd, POLLIN, 0};
      if (::poll(&p, wakeFd >= 0 ? 1 : 0, static_cast<int>(timeout.count())) < 0) {
        return vlkr::Error::make("poll failed");
      }
      return {};
    }
    const std::vector<size_t> movable = movableTransfers();
    if (movable.empty()) {
      if (++idleRuns_ >= kPatience) giveUpHanging();
      return {};
    }
    idleRuns_ = 0;
    if (order_ == Order::kNewestFirst || order_ == Order::kOldestFirst) {
      const size_t i = order_ == Order::kNewestFirst ? movable.back() : movable.front();
      while (!step(i)) {
      }
      return {};
    }
    for (size_t k = movable.size(); k-- > 0;) step(movable[k]);
    return {};
  }

  std::vector<Finished> takeFinished() override {
    std::vector<Finished> done;
    done.swap(done_);
    return done;
  }

  void cancel(Id id) override {
    for (size_t i = 0; i < running_.size(); ++i) {
      if (running_[i].id != id) continue;
      log.push_back("cancel " + running_[i].url);
      end(i, Failure::kCancelled, vlkr::Error::make("cancelled"));
      return;
    }
  }

  // "start <url>", "cancel <url>" and "gave up <url>" (a hanging transfer
  // that outlasted the fake's patience), in order.
  std::vector<std::string> log;
  std::vector<std::string> refused;  // transfers whose sink refused a piece, in order
  size_t peak = 0;                   // transfers under way at once, at most

 private:
  static constexpr size_t kPiece = 64 << 10;
  static constexpr std::chrono::milliseconds kIdleNap{10};

  struct Transfer {
    Id id;
    std::string url;
    vlkr::net::Sink sink;
    std::optional<Reply> reply;
    long status = 0;  // once its head was sent
    bool headDone = false;
    vlkr::net::Response head = {};
    size_t sent = 0;
  };

  static const Reply* replyFor(const Transfer& t) { return t.reply ? &*t.reply : nullptr; }

  std::vector<size_t> movableTransfers() const {
    std::vector<size_t> movable;
    for (size_t i = 0; i < running_.size(); ++i) {
      const Reply* r = replyFor(running_[i]);
      if (r == nullptr || !r->hangs) movable.push_back(i);
    }
    return movable;
  }

  void giveUpHanging() {
    for (size_t i = running_.size(); i-- > 0;) {
      log.push_back("gave up " + running_[i].url);
      end(i, Failure::kNoResponse, vlkr::Error::make("Get \"" + running_[i].url + "\": no answer"));
    }
  }

  // Moves transfer i on by its head or one piece of its body; true when it ended.
  bool step(size_t i) {
    Transfer& t = running_[i];
    const Reply* r = replyFor(t);
    if (r == nullptr) {
      return end(i, Failure::kNoResponse, vlkr::Error::make("Get \"" + t.url + "\": no such host"));
    }
    if (!t.headDone) {
      if (r->cutAfter == 0u) {
        return end(i, Failure::kNoResponse,
                   vlkr::Error::make("Get \"" + t.url + "\": Connection reset by peer"),
                   !r->refused);
      }
      t.headDone = true;
      t.status = r->status;
      vlkr::net::Response head = r->head;
      head.status = r->status;
      if (head.contentLength < 0) head.contentLength = static_cast<int64_t>(r->body.size());
      t.head = head;
      if (!t.sink.onStatus(head)) return end(i, Failure::kNone, vlkr::Error());
      if (r->body.empty()) return end(i, Failure::kNone, vlkr::Error());
      return false;
    }
    if (r->cutAfter && t.sent >= *r->cutAfter)
      return end(i, Failure::kBody, vlkr::Error::make("Connection reset by peer"), true);
    const size_t cut = r->cutAfter ? *r->cutAfter : r->body.size();
    const std::string_view piece =
        std::string_view(r->body).substr(t.sent, std::min(kPiece, cut - t.sent));
    t.sent += piece.size();
    if (t.sink.progress) t.sink.progress(t.sent, static_cast<int64_t>(r->body.size()));
    if (vlkr::Error e = t.sink.onBody(piece)) {
      refused.push_back(t.url);
      return end(i, Failure::kBody, e);
    }
    return t.sent == r->body.size() ? end(i, Failure::kNone, vlkr::Error()) : false;
  }

  bool end(size_t i, Failure failure, vlkr::Error err, bool transient = false) {
    vlkr::net::HttpsClient::Outcome out;
    out.response = running_[i].head;
    out.response.status = failure == Failure::kNoResponse ? 0 : running_[i].status;
    out.failure = failure;
    out.err = std::move(err);
    out.transient = transient;
    done_.push_back({running_[i].id, std::move(out)});
    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }

  size_t capacity_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, std::deque<Reply>> scripts_;
  Order order_;
  std::vector<Transfer> running_;
  std::vector<Finished> done_;
  int idleRuns_ = 0;
};

}  // namespace vlkr_test
