/*
 * Runs a GET as a series of hops over one libcurl easy handle. begin() resets the call and checks
 * the address, prepareHop() loads the handle, and once the transfer has been performed finishHop()
 * either settles the outcome or prepares the redirect as the next hop. The state that outlives a
 * hop sits in call, and the handle holds raw pointers to its hop and header list, so both must
 * stay in place during a transfer. takeOutcome() empties call and therefore comes last.
 */
#include "net/https_client.h"

#include <curl/curl.h>

#include <utility>

#include "common/text.h"
#include "net/https_client_internal.h"
#include "net/request_address.h"

namespace vlkr::net {
namespace {

constexpr int kMaxRequests = 10;  // the first request and 9 redirected ones

// Header names are tokens; values hold no CR, LF or NUL (no header injection).
Error checkHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return Error::make("invalid header field name \"\"");
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return Error::make("invalid header field name " + quoteAddress(name));
    }
  }
  // Other control bytes and non-ASCII text are accepted in values; CR and LF would end the header
  // line, and a NUL would cut it short because libcurl takes it as a C string.
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return Error::make("invalid header field value for " + quoteAddress(name));
    }
  }
  return {};
}

std::string requestError(std::string_view url, std::string_view reason) {
  return "Get " + quoteAddress(url) + ": " + std::string(reason);
}

// The address of a request about to be sent, first or redirected: parsed and
// checked by the same rules, the error naming it.
Result<RequestAddress> sendableAddress(const std::string& url) {
  Result<RequestAddress> a = parseRequestAddress(url);
  if (!a.ok()) return Error::make(requestError(url, a.err.text()));
  if (Error e = checkSendable(a.value)) return Error::make(requestError(url, e.text()));
  return a;
}

}  // namespace

Error checkRequestAddress(const std::string& url) {
  Result<RequestAddress> a = parseRequestAddress(url);
  if (!a.ok()) return Error::wrap("parse " + quoteAddress(url), a.err);
  return {};
}

bool HttpsClient::Impl::prepareHop() {
  CURL* c = curl.get();
  // Clears the redirect's status, so a next hop that cannot be prepared does not report, say, 302
  // beside its error.
  call.out.response.status = 0;
  SlistPtr list;
  for (const auto& [name, value] : call.headers) {
    if (!call.withAuthorization && equalsIgnoreCase(name, "authorization")) continue;
    if (Error e = checkHeader(name, value)) {
      call.out.err = Error::make(requestError(call.shownUrl, e.text()));
      return false;
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // On failure the old list is untouched and still owned by list. On success the returned head
    // is usually the same pointer, so ownership is released before the reset; otherwise the reset
    // would free the list just extended.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
      call.out.err =
          Error::make(requestError(call.shownUrl, curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
      return false;
    }
    (void)list.release();
    list.reset(grown);
  }
  ++call.requests;
  call.headerList = std::move(list);
  Hop& hop = call.hop;
  // A fresh Hop drops the previous hop's status, byte counts and refusal; the limits and callbacks
  // are then filled in again from the client and the call.
  hop = Hop();
  hop.onStatus = &call.onStatus;
  hop.onBody = &call.onBody;
  hop.progress = &progress;
  hop.curl = c;
  hop.stallSeconds = stallSeconds;
  hop.maxBody = maxBody;
  askedForMissingCert = false;
  hop.sentAt = Clock::now();
  hop.lastByte = hop.sentAt;
  // finishHop() prefers this text whenever it is not empty, so a message from an earlier hop must
  // not remain.
  errorText[0] = '\0';
  curl_easy_setopt(c, CURLOPT_URL, call.address.wire.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, call.headerList.get());
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
  return true;
}

bool HttpsClient::Impl::finishHop(CURLcode rc) {
  CURL* c = curl.get();
  // libcurl does not copy the header list, so the handle lets go of it before it is freed.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  call.headerList.reset();
  long opened = 0;
  // Counts connections newly opened by this transfer; a reused one adds 0.
  if (curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK) connections += opened;

  Hop& hop = call.hop;
  Outcome& out = call.out;
  const std::string& shownUrl = call.shownUrl;
  // Header fields are kept for a final response alone, while the status is copied for a redirect
  // or a failure as well.
  if (hop.final) out.response = hop.head;
  out.response.status = hop.status;
  // Stopping from a callback can make libcurl return an error code, so the caller's stop and its
  // own error are handled before rc is looked at.
  if (hop.stoppedByCaller) return true;
  if (hop.bodyErr) {
    out.err = hop.bodyErr;
    out.failure = Failure::kBody;
    return true;
  }
  if (rc != CURLE_OK) {
    std::string reason = errorText[0] ? errorText : curl_easy_strerror(rc);
    // The most specific reason wins: a refusal of ours, then an oversized head, then a malformed
    // answer, and otherwise libcurl's own text.
    if (hop.refusal != Hop::Refusal::kNone) {
      reason = hop.refusalReason();
    } else if (!hop.headDone && isHeadTooLarge(rc, errorText)) {
      reason = headTooLargeReason();
    } else if (isMalformedAnswer(rc, hop.headerBytes)) {
      reason = kMalformedResponse;
    }
    long osErrno = 0;
    if (curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno) != CURLE_OK) osErrno = 0;
    // Recorded before the lookup, so the first failure counts too. If the host asked for a
    // certificate we lack and closed with 0 bytes received, the failure is not transient; had 200
    // bytes arrived, the general test would decide.
    if (askedForMissingCert) certAskingHosts->insert(call.address.host);
    const bool refusedUs = hop.bytesIn() == 0 && certAskingHosts->count(call.address.host) > 0;
    out.transient =
        !refusedUs && isTransientFailure(rc, osErrno, errorText, hop.refusal, call.address.host);
    // Tested before hop.final, because an oversized final body would otherwise be reported as
    // kBody.
    if (hop.refusal == Hop::Refusal::kBodyTooLarge) {
      // Named like a failed request: the caller treats it as no usable response.
      out.err = Error::make(requestError(shownUrl, reason));
      out.failure = Failure::kTooLarge;
    } else if (hop.final) {
      out.err = Error::make(reason);
      out.failure = Failure::kBody;
    } else {
      // No failure kind is set here; takeOutcome() turns that into kNoResponse.
      out.err = Error::make(requestError(shownUrl, reason));
    }
    return true;
  }
  if (hop.final) return true;
  if (!hop.redirect) {
    out.err = Error::make(requestError(shownUrl, kMalformedResponse));
    return true;
  }

  // Follow the redirect, by the rules of the first request's host.
  const std::string next = resolveReference(shownUrl, hop.location);
  // requests counts those already set up: the first and nine redirected ones make 10, so a tenth
  // redirect stops here, with its target named in the error.
  if (call.requests >= kMaxRequests) {
    out.err = Error::make(requestError(next, "stopped after 10 redirects"));
    return true;
  }
  Result<RequestAddress> parsed = sendableAddress(next);
  if (!parsed.ok()) {
    out.err = parsed.err;
    return true;
  }
  // No downgrade: what was asked for over https is never fetched over
  // plain http (http to https is fine).
  if (call.address.scheme == "https" && parsed.value.scheme != "https") {
    out.err = Error::make(requestError(next, "redirect from https to http refused"));
    return true;
  }
  // Once dropped, Authorization stays dropped. (It never goes over plain
  // http after an https start: such a redirect is refused above.)
  if (!isDomainOrSubdomain(parsed.value.host, call.firstHost)) call.withAuthorization = false;
  // Moved only after the scheme and host checks above, which need the old address and the new one.
  // shownUrl moves along with it, as the next relative Location is resolved against it.
  call.address = std::move(parsed.value);
  call.shownUrl = next;
  // The meanings are opposite: prepareHop() returns true when a request is ready, finishHop() when
  // the call is over.
  return !prepareHop();
}

HttpsClient::HttpsClient() : impl_(std::make_unique<Impl>()) {}
HttpsClient::~HttpsClient() = default;

Result<std::unique_ptr<HttpsClient>> HttpsClient::create(const ClientCert* cert,
                                                         const Timeouts& timeouts) {
  // The constructor is private, so make_unique cannot be used; if setUp() fails, the half-built
  // client is destroyed on return.
  std::unique_ptr<HttpsClient> client(new HttpsClient());
  if (Error e = client->impl_->setUp(cert, timeouts)) return e;
  return client;
}

long HttpsClient::connectionsOpened() const {
  return impl_->connections;
}

void HttpsClient::limitBody(uint64_t maxBytes) {
  // prepareHop() copies the limit into the hop, so a change takes effect from the next hop on.
  impl_->maxBody = maxBytes;
}

HttpsClient::Impl& implOf(HttpsClient& client) {
  return *client.impl_;
}

bool HttpsClient::Impl::begin(const std::string& url, const HttpsClient::Headers& headers,
                              std::function<bool(const Response&)> onStatus,
                              std::function<Error(std::string_view)> onBody) {
  call = Call();
  call.shownUrl = url;
  Result<RequestAddress> first = sendableAddress(url);
  if (!first.ok()) {
    call.out.err = first.err;
    return false;
  }
  call.headers = headers;
  call.onStatus = std::move(onStatus);
  call.onBody = std::move(onBody);
  // Copied before the address is moved from. Later hops are compared with this host, not with the
  // one that redirected them.
  call.firstHost = first.value.host;
  call.address = std::move(first.value);
  return prepareHop();
}

HttpsClient::Outcome HttpsClient::Impl::takeOutcome() {
  Outcome out = std::move(call.out);
  // Also releases the callbacks and whatever they captured.
  call = Call();
  // Every failure that names no other kind came before a final status.
  if (out.err && out.failure == Failure::kNone) out.failure = Failure::kNoResponse;
  return out;
}

HttpsClient::Outcome HttpsClient::get(const std::string& url, const Headers& headers,
                                      const std::function<bool(const Response&)>& onStatus,
                                      const std::function<Error(std::string_view)>& onBody) {
  // For one redirect and then a 200, hopDone() returns true and then false, giving two transfers.
  // If begin() fails nothing is performed, and takeOutcome() returns its error.
  bool more = impl_->begin(url, headers, onStatus, onBody);
  while (more) more = impl_->hopDone(curl_easy_perform(impl_->curl.get()));
  return impl_->takeOutcome();
}

}  // namespace vlkr::net
