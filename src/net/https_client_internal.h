// The parts of an HttpsClient, for the net module only: the easy handle
// with its settings (https_client_setup.cpp) and the call under way, hop by
// hop (https_client.cpp).
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "common/c_handle.h"
#include "common/error.h"
#include "net/https_client.h"
#include "net/pem_pair.h"
#include "net/request_address.h"
#include "net/request_hop_internal.h"

namespace vlkr::net {

using CurlPtr = CHandle<CURL, curl_easy_cleanup>;
using SlistPtr = CHandle<curl_slist, curl_slist_free_all>;

struct HttpsClient::Impl {
  CurlPtr curl;
  PemPair cert;
  long connections = 0;
  long stallSeconds = Timeouts{}.stallSeconds;
  uint64_t maxBody = 0;
  HttpsClient::Progress progress;
  char errorText[CURL_ERROR_SIZE] = {};
  // A server of this hop asked for a client certificate we do not have; and
  // the hosts that did so, shared by the clients of a pool. A reset before
  // such a host's answer is its refusal (under TLS 1.3 the alert saying so
  // races the reset and is often lost), never a network fault.
  bool askedForMissingCert = false;
  std::shared_ptr<std::set<std::string>> certAskingHosts =
      std::make_shared<std::set<std::string>>();

  // The call under way: one get(), hop by hop (see HttpsClient::begin).
  struct Call {
    HttpsClient::Headers headers;
    std::function<bool(const Response&)> onStatus;
    std::function<Error(std::string_view)> onBody;
    std::string firstHost;
    bool withAuthorization = true;
    RequestAddress address;
    std::string shownUrl;
    int requests = 0;
    Hop hop;
    SlistPtr headerList;
    HttpsClient::Outcome out;
  } call;

  // get() in steps, for a caller that performs the transfers itself
  // (several clients' handles in one multi handle, see TransferPool):
  // begin() sets the easy handle up for the first request, or returns false
  // when none can be sent; after each transfer of the handle, hopDone() with
  // its result code returns true when a redirect was set up to be performed
  // next, false when the call is over. takeOutcome() then gives what get()
  // would return. The callbacks are kept until then.
  bool begin(const std::string& url, const HttpsClient::Headers& headers,
             std::function<bool(const Response&)> onStatus,
             std::function<Error(std::string_view chunk)> onBody);
  bool hopDone(CURLcode rc) { return !finishHop(rc); }
  HttpsClient::Outcome takeOutcome();

  // Hands the client certificate to each TLS context libcurl makes.
  static CURLcode onSslContext(CURL*, void* sslctx, void* user);
  static int onCertificateRequest(SSL* ssl, void* user);

  Error setUp(const ClientCert* clientCert, const Timeouts& timeouts);
  Error useClientCert(const ClientCert& clientCert);
  // Sets the easy handle up for the call's next hop; false when the hop
  // cannot be sent (call.out then holds why).
  bool prepareHop();
  // After the hop was performed: true when the call is over (call.out
  // holds its outcome), false when a redirect was prepared as the next hop.
  bool finishHop(CURLcode rc);
};

HttpsClient::Impl& implOf(HttpsClient& client);

}  // namespace vlkr::net
