#include "net/transfer_pool.h"

#include <curl/curl.h>

#include <algorithm>
#include <thread>

namespace vlkr::net {

namespace {

CURLM* multiOf(void* m) {
  return static_cast<CURLM*>(m);
}

Error multiError(const char* what, CURLMcode rc) {
  return Error::make(std::string(what) + ": " + curl_multi_strerror(rc));
}

}  // namespace

void freeMulti(void* multi) {
  curl_multi_cleanup(multiOf(multi));
}

Result<std::unique_ptr<TransferPool>> TransferPool::create(size_t slots, const ClientCert* cert) {
  std::unique_ptr<TransferPool> pool(new TransferPool());
  for (size_t i = 0; i < slots; ++i) {
    auto client = HttpsClient::create(cert);
    if (!client.ok()) return client.err;
    pool->clients_.push_back(std::move(client.value));
  }
  pool->busy_.assign(slots, false);
  pool->active_.assign(slots, false);
  CURLM* m = curl_multi_init();
  if (m == nullptr) return Error::make("cannot set up libcurl's multi interface");
  pool->multi_.reset(m);
  // One connection per slot, whatever the servers: a server that limits
  // connections per certificate sees no more than it was promised. HTTP/1.1
  // only, so nothing is multiplexed or pipelined.
  const long n = static_cast<long>(slots);
  CURLMcode rc = curl_multi_setopt(m, CURLMOPT_MAX_TOTAL_CONNECTIONS, n);
  if (rc == CURLM_OK) rc = curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, n);
  if (rc == CURLM_OK) rc = curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, n);
  if (rc == CURLM_OK) rc = curl_multi_setopt(m, CURLMOPT_PIPELINING, 0L);
  if (rc != CURLM_OK) return multiError("cannot set up libcurl's multi interface", rc);
  return pool;
}

TransferPool::~TransferPool() {
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (active_[i]) curl_multi_remove_handle(multiOf(multi_.get()), clients_[i]->easyHandle());
  }
}

std::optional<size_t> TransferPool::freeSlot() const {
  for (size_t i = 0; i < busy_.size(); ++i) {
    if (!busy_[i]) return i;
  }
  return std::nullopt;
}

void TransferPool::start(size_t slot, const std::string& url,
                         std::function<bool(const Response&)> onStatus,
                         std::function<Error(std::string_view)> onBody) {
  HttpsClient& c = *clients_[slot];
  busy_[slot] = true;
  active_[slot] = true;
  if (!c.begin(url, {}, std::move(onStatus), std::move(onBody))) {
    finish(slot);
    return;
  }
  const CURLMcode rc = curl_multi_add_handle(multiOf(multi_.get()), c.easyHandle());
  if (rc != CURLM_OK) {
    finish(slot);
    finished_.back().outcome.err = multiError("cannot start the transfer", rc);
  }
}

// The slot stays taken until its outcome is handed out.
void TransferPool::finish(size_t slot) {
  active_[slot] = false;
  finished_.push_back({slot, clients_[slot]->takeOutcome()});
}

Error TransferPool::run(std::chrono::milliseconds timeout, int wakeFd) {
  CURLM* m = multiOf(multi_.get());
  curl_waitfd extra{};
  extra.fd = wakeFd;
  extra.events = CURL_WAIT_POLLIN;
  // Transfers that ended without a request are not kept waiting.
  const int waitMs = finished_.empty() ? static_cast<int>(timeout.count()) : 0;
  // With nothing to wait on, libcurl returns at once: no busy loop then.
  if (wakeFd < 0 && waitMs > 0 && std::find(active_.begin(), active_.end(), true) == active_.end())
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(10)));
  CURLMcode rc =
      curl_multi_wait(m, wakeFd >= 0 ? &extra : nullptr, wakeFd >= 0 ? 1 : 0, waitMs, nullptr);
  int running = 0;
  if (rc == CURLM_OK) rc = curl_multi_perform(m, &running);
  if (rc != CURLM_OK) return failAll(multiError("libcurl's multi interface failed", rc));

  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;  // msg is gone after remove_handle
    size_t slot = 0;
    while (slot < clients_.size() && clients_[slot]->easyHandle() != easy) ++slot;
    if (slot == clients_.size()) continue;
    curl_multi_remove_handle(m, easy);
    // A redirect goes out again from the same slot.
    const bool again = clients_[slot]->hopDone(result);
    const CURLMcode added = again ? curl_multi_add_handle(m, easy) : CURLM_OK;
    if (again && added == CURLM_OK) continue;
    finish(slot);
    if (added != CURLM_OK)
      finished_.back().outcome.err = multiError("cannot follow the redirect", added);
  }
  return {};
}

Error TransferPool::failAll(const Error& err) {
  for (size_t slot = 0; slot < clients_.size(); ++slot) {
    if (!active_[slot]) continue;
    curl_multi_remove_handle(multiOf(multi_.get()), clients_[slot]->easyHandle());
    finish(slot);
    finished_.back().outcome.gotResponse = false;
    finished_.back().outcome.err = err;
  }
  return err;
}

void TransferPool::cancel(size_t slot) {
  if (!active_[slot]) return;
  curl_multi_remove_handle(multiOf(multi_.get()), clients_[slot]->easyHandle());
  finish(slot);
  finished_.back().cancelled = true;
}

std::vector<TransferPool::Finished> TransferPool::takeFinished() {
  std::vector<Finished> done;
  done.swap(finished_);
  for (const Finished& f : done) busy_[f.slot] = false;
  return done;
}

}  // namespace vlkr::net
