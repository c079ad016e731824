#include "net/transfer_pool.h"

#include <curl/curl.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/c_handle.h"
#include "net/https_client_internal.h"

namespace vlkr::net {

namespace {

using MultiPtr = CHandle<CURLM, curl_multi_cleanup>;

Error multiError(const char* what, CURLMcode rc) {
  return Error::make(std::string(what) + ": " + curl_multi_strerror(rc));
}

// The scheme and authority of an address as sent: which server a request
// waits on.
std::string_view serverOf(std::string_view wire) {
  const size_t start = wire.find("://");
  if (start == std::string_view::npos) return wire;
  const size_t end = wire.find_first_of("/?#", start + 3);
  return wire.substr(0, end);
}

}  // namespace

// A slot is one client: idle, running a transfer (in the multi handle), or
// holding its finished transfer's outcome until takeFinished().
struct TransferPool::Impl {
  struct Slot {
    std::unique_ptr<HttpsClient> client;
    std::optional<Id> id;  // the transfer it serves, until its outcome is taken
    bool active = false;   // the easy handle is in the multi handle
  };
  std::vector<Slot> slots;
  std::vector<Finished> finished;
  // When each server we wait on last sent a byte, on any of our connections.
  std::map<std::string, Clock::time_point, std::less<>> lastHeard;
  // Declared last: it goes before the clients' easy handles, as libcurl asks.
  MultiPtr multi;

  CURL* easy(const Slot& s) const { return implOf(*s.client).curl.get(); }
  // The slot stays taken until its outcome is handed out.
  Finished& finish(Slot& s) {
    s.active = false;
    HttpsClient::Impl& c = implOf(*s.client);
    noteHeard(c.call);
    c.progress = nullptr;
    finished.push_back({*s.id, c.takeOutcome()});
    return finished.back();
  }
  void remove(const Slot& s) const { curl_multi_remove_handle(multi.get(), easy(s)); }
  void noteHeard(const HttpsClient::Impl::Call& call);
  void holdQueuedClocks();
};

// A server may answer one request at a time, in any order: a request of
// ours waiting there behind our others is not stalled while the server is
// heard from. Until its first byte, its stall clock starts again at each byte
// the server sends on any of our connections; a server silent on all of
// them is stalled for each.
void TransferPool::Impl::noteHeard(const HttpsClient::Impl::Call& call) {
  if (call.hop.bytesIn() == 0) return;
  auto [at, added] =
      lastHeard.try_emplace(std::string(serverOf(call.address.wire)), call.hop.lastByte);
  if (!added && at->second < call.hop.lastByte) at->second = call.hop.lastByte;
}

void TransferPool::Impl::holdQueuedClocks() {
  for (auto& s : slots) {
    if (s.active) noteHeard(implOf(*s.client).call);
  }
  for (auto it = lastHeard.begin(); it != lastHeard.end();) {
    bool waitedOn = false;
    for (auto& s : slots) {
      if (!s.active) continue;
      HttpsClient::Impl::Call& call = implOf(*s.client).call;
      if (serverOf(call.address.wire) != it->first) continue;
      waitedOn = true;
      if (call.hop.bytesIn() == 0 && call.hop.lastByte < it->second) call.hop.lastByte = it->second;
    }
    // Only servers still waited on are kept.
    it = waitedOn ? std::next(it) : lastHeard.erase(it);
  }
}

TransferPool::TransferPool() : impl_(std::make_unique<Impl>()) {}

TransferPool::~TransferPool() {
  for (auto& s : impl_->slots) {
    if (s.active) impl_->remove(s);
  }
}

Result<std::unique_ptr<TransferPool>> TransferPool::create(size_t capacity, const ClientCert* cert,
                                                           const Timeouts& timeouts) {
  std::unique_ptr<TransferPool> pool(new TransferPool());
  Impl& p = *pool->impl_;
  for (size_t i = 0; i < capacity; ++i) {
    auto client = HttpsClient::create(cert, timeouts);
    if (!client.ok()) return client.err;
    // The clients share what servers told any of them about certificates.
    if (!p.slots.empty())
      implOf(*client.value).certAskingHosts = implOf(*p.slots.front().client).certAskingHosts;
    p.slots.push_back({std::move(client.value), std::nullopt, false});
  }
  CURLM* m = curl_multi_init();
  if (m == nullptr) return Error::make("cannot set up libcurl's multi interface");
  p.multi.reset(m);
  // One connection per slot, whatever the servers: a server that limits
  // connections per certificate sees no more than it was promised. HTTP/1.1
  // only, so nothing is multiplexed or pipelined.
  const long n = static_cast<long>(capacity);
  CURLMcode rc = curl_multi_setopt(m, CURLMOPT_MAX_TOTAL_CONNECTIONS, n);
  if (rc == CURLM_OK) rc = curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, n);
  if (rc == CURLM_OK) rc = curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, n);
  if (rc == CURLM_OK) rc = curl_multi_setopt(m, CURLMOPT_PIPELINING, 0L);
  if (rc != CURLM_OK) return multiError("cannot set up libcurl's multi interface", rc);
  return pool;
}

void TransferPool::limitBody(uint64_t maxBytes) {
  for (auto& s : impl_->slots) s.client->limitBody(maxBytes);
}

long TransferPool::connectionsOpened() const {
  long n = 0;
  for (const auto& s : impl_->slots) n += s.client->connectionsOpened();
  return n;
}

size_t TransferPool::capacity() const {
  return impl_->slots.size();
}

bool TransferPool::full() const {
  return std::all_of(impl_->slots.begin(), impl_->slots.end(),
                     [](const Impl::Slot& s) { return s.id.has_value(); });
}

void TransferPool::start(Id id, Request request, Sink sink) {
  Impl& p = *impl_;
  auto free = std::find_if(p.slots.begin(), p.slots.end(),
                           [](const Impl::Slot& s) { return !s.id.has_value(); });
  if (free == p.slots.end()) return;
  Impl::Slot& s = *free;
  s.id = id;
  s.active = true;
  HttpsClient::Impl& c = implOf(*s.client);
  c.progress = std::move(sink.progress);
  if (!c.begin(request.url, request.headers, std::move(sink.onStatus), std::move(sink.onBody))) {
    p.finish(s);
    return;
  }
  const CURLMcode rc = curl_multi_add_handle(p.multi.get(), p.easy(s));
  if (rc != CURLM_OK) p.finish(s).outcome.err = multiError("cannot start the transfer", rc);
}

Error TransferPool::run(std::chrono::milliseconds timeout, int wakeFd) {
  Impl& p = *impl_;
  CURLM* m = p.multi.get();
  curl_waitfd extra{};
  extra.fd = wakeFd;
  extra.events = CURL_WAIT_POLLIN;
  // Transfers that ended without a request are not kept waiting.
  const int waitMs = p.finished.empty() ? static_cast<int>(timeout.count()) : 0;
  // With nothing to wait on, libcurl returns at once: no busy loop then.
  const bool anyActive =
      std::any_of(p.slots.begin(), p.slots.end(), [](const Impl::Slot& s) { return s.active; });
  if (wakeFd < 0 && waitMs > 0 && !anyActive)
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(10)));
  CURLMcode rc =
      curl_multi_wait(m, wakeFd >= 0 ? &extra : nullptr, wakeFd >= 0 ? 1 : 0, waitMs, nullptr);
  int running = 0;
  p.holdQueuedClocks();
  if (rc == CURLM_OK) rc = curl_multi_perform(m, &running);
  if (rc != CURLM_OK) {
    // Every transfer under way ends with the failure.
    Error err = multiError("libcurl's multi interface failed", rc);
    for (auto& s : p.slots) {
      if (!s.active) continue;
      p.remove(s);
      Finished& f = p.finish(s);
      f.outcome.err = err;
      f.outcome.failure = HttpsClient::Failure::kNoResponse;
    }
    return err;
  }

  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;  // msg is gone after remove_handle
    auto slot = std::find_if(p.slots.begin(), p.slots.end(),
                             [&](const Impl::Slot& s) { return s.active && p.easy(s) == easy; });
    if (slot == p.slots.end()) continue;
    curl_multi_remove_handle(m, easy);
    // A redirect goes out again from the same slot.
    const bool again = implOf(*slot->client).hopDone(result);
    const CURLMcode added = again ? curl_multi_add_handle(m, easy) : CURLM_OK;
    if (again && added == CURLM_OK) continue;
    Finished& f = p.finish(*slot);
    if (added != CURLM_OK) {
      f.outcome.err = multiError("cannot follow the redirect", added);
      f.outcome.failure = HttpsClient::Failure::kNoResponse;
    }
  }
  return {};
}

void TransferPool::cancel(Id id) {
  Impl& p = *impl_;
  for (auto& s : p.slots) {
    if (!s.active || s.id != id) continue;
    p.remove(s);
    Finished& f = p.finish(s);
    f.outcome.failure = HttpsClient::Failure::kCancelled;
    if (!f.outcome.err) f.outcome.err = Error::make("cancelled");
  }
}

std::vector<Transfers::Finished> TransferPool::takeFinished() {
  Impl& p = *impl_;
  std::vector<Finished> done;
  done.swap(p.finished);
  for (auto& s : p.slots) {
    if (!s.active) s.id.reset();
  }
  return done;
}

}  // namespace vlkr::net
