// Several GET requests at once through libcurl's multi interface, all on the
// calling thread. Callers name each transfer with an id of their own and
// learn of it by that id; transfers finish in any order. Each transfer runs
// on a client of its own (the same profile, client certificate and limits as
// a lone HttpsClient, redirects followed by the same rules); the clients
// share one connection cache, so a connection serves the transfers that
// follow. At most `capacity` connections are open at any time, to any mix
// of servers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "net/https_client.h"

namespace vlkr::net {

// One GET request: its address and headers, and whether a body cut short
// may be resumed where it broke (a file) rather than asked for whole (a page).
struct Request {
  std::string url;
  HttpsClient::Headers headers;
  bool resumable = false;
};

// A failed attempt that is tried again (see RetryingTransfers).
struct RetryNotice {
  int attempt = 2;   // the attempt about to be made
  int attempts = 2;  // at most
  std::chrono::milliseconds wait{0};
  std::optional<uint64_t> resumeAt;              // the byte the next attempt asks to go on from
  const HttpsClient::Outcome* failed = nullptr;  // how this attempt ended
};

// Where a transfer's response goes, as with HttpsClient::get(); progress
// (may be empty: see HttpsClient::Progress). Called from run(). Transfers
// that try a request again tell the sink of each new attempt; a sink that
// leaves the two last ones empty is never told.
struct Sink {
  std::function<bool(const Response&)> onStatus;
  std::function<Error(std::string_view chunk)> onBody;
  HttpsClient::Progress progress;
  // A failed attempt, to be tried again after notice.wait.
  std::function<void(const RetryNotice& notice)> onRetry;
  // Before a later attempt hands its response over: from is the byte its
  // body goes on at, the bytes handed over so far when it resumes, 0 when it
  // starts over (everything handed over before is void; onStatus follows).
  // An Error ends the transfer with it, as one from onBody does.
  std::function<Error(uint64_t from)> onRestart;
};

// What a caller of transfers in flight relies on: the pool below gives it,
// a test can give a fake.
class Transfers {
 public:
  using Id = size_t;
  struct Finished {
    Id id;
    HttpsClient::Outcome outcome;  // failure kCancelled when ended by cancel()
  };

  virtual ~Transfers() = default;
  // Transfers under way at once, at most.
  virtual size_t capacity() const = 0;
  // Whether no transfer can start now (outcomes not yet taken count).
  virtual bool full() const = 0;
  // Starts request as id (not already under way) when not full(). A request
  // that cannot be sent ends at once: its outcome comes with the next
  // takeFinished().
  virtual void start(Id id, Request request, Sink sink) = 0;
  // Moves the transfers on. Waits at most timeout for something to happen
  // on their connections or for wakeFd (when >= 0) to become readable.
  // Fails only when the transfers cannot be moved at all: every transfer
  // under way then ends with that error.
  virtual Error run(std::chrono::milliseconds timeout, int wakeFd) = 0;
  // The transfers that ended since the last call, in the order they ended.
  virtual std::vector<Finished> takeFinished() = 0;
  // Ends id's transfer now, if it is under way.
  virtual void cancel(Id id) = 0;
};

class TransferPool final : public Transfers {
 public:
  static Result<std::unique_ptr<TransferPool>> create(size_t capacity, const ClientCert* cert,
                                                      const Timeouts& timeouts = {});
  ~TransferPool() override;
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  // Caps the body of every later response (see HttpsClient::limitBody).
  void limitBody(uint64_t maxBytes);
  // TCP connections opened so far, by all transfers (for tests and benchmarks).
  long connectionsOpened() const;

  size_t capacity() const override;
  bool full() const override;
  void start(Id id, Request request, Sink sink) override;
  Error run(std::chrono::milliseconds timeout, int wakeFd) override;
  std::vector<Finished> takeFinished() override;
  void cancel(Id id) override;

 private:
  TransferPool();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vlkr::net
