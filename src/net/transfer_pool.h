// Several GET requests at once through libcurl's multi interface, all on the
// calling thread. Each slot is an HttpsClient of its own (the same profile,
// client certificate and limits as a lone client; redirects followed by the
// same rules); the slots share one connection cache, so a slot's connection
// serves the transfers that follow. At most `slots` connections are open at
// any time, to any mix of servers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/c_handle.h"
#include "common/error.h"
#include "net/https_client.h"

namespace vlkr::net {

// curl_multi_cleanup, for a CURLM* held as void*.
void freeMulti(void* multi);

class TransferPool {
 public:
  static Result<std::unique_ptr<TransferPool>> create(size_t slots, const ClientCert* cert);
  ~TransferPool();
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  size_t slots() const { return clients_.size(); }
  // The slot's client (to set its progress report or body limit).
  HttpsClient& client(size_t slot) { return *clients_[slot]; }
  // A slot without a transfer, if any.
  std::optional<size_t> freeSlot() const;

  // Starts GET url in a free slot, with HttpsClient::get()'s callbacks (run
  // from inside run()). A request that cannot be sent ends at once: its
  // outcome comes with the next takeFinished().
  void start(size_t slot, const std::string& url, std::function<bool(const Response&)> onStatus,
             std::function<Error(std::string_view chunk)> onBody);

  // Moves the transfers on. Waits at most timeout for something to happen
  // on their connections or for wakeFd (when >= 0) to become readable.
  // Fails only when libcurl's multi interface does: every transfer under
  // way then ends with that error.
  Error run(std::chrono::milliseconds timeout, int wakeFd = -1);

  struct Finished {
    size_t slot;
    HttpsClient::Outcome outcome;
    bool cancelled = false;  // ended by cancel()
  };
  // The transfers that ended since the last call, in the order they ended;
  // their slots are free again.
  std::vector<Finished> takeFinished();

  // Whether slot has a transfer (or an outcome not yet taken).
  bool busy(size_t slot) const { return busy_[slot]; }
  // Ends slot's transfer now; its outcome comes with the next takeFinished().
  void cancel(size_t slot);

 private:
  TransferPool() = default;
  void finish(size_t slot);
  Error failAll(const Error& err);

  std::vector<std::unique_ptr<HttpsClient>> clients_;
  std::vector<bool> busy_;    // a transfer, or its outcome not yet taken
  std::vector<bool> active_;  // the handle is in the multi handle
  std::vector<Finished> finished_;
  // The CURLM*, kept out of this header with libcurl's; declared last, so
  // that it goes before the clients' easy handles, as libcurl asks.
  CHandle<void, freeMulti> multi_;
};

}  // namespace vlkr::net
