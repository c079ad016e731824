#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "net/request_hop_internal.h"

namespace vlkr::net {
namespace {

// The peer's network went away, as opposed to a peer that refused us.
bool isNetworkErrno(long osErrno) {
  return osErrno == ECONNRESET || osErrno == ECONNABORTED || osErrno == EPIPE ||
         osErrno == ETIMEDOUT || osErrno == ENETRESET;
}

}  // namespace

// libcurl's resolver says only that the name did not resolve; asking once
// more tells a name that does not exist from a resolver that could not
// answer now (EAI_AGAIN).
bool isTemporaryResolveFailure(const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  return rc == EAI_AGAIN;
}

bool isTransientFailure(CURLcode rc, long osErrno, std::string_view errorText, Hop::Refusal refusal,
                        const std::string& host) {
  if (refusal == Hop::Refusal::kStalled || refusal == Hop::Refusal::kTooSlow) return true;
  if (refusal != Hop::Refusal::kNone) return false;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:  // the connect time-out, TLS handshake included
    case CURLE_PARTIAL_FILE:        // closed before Content-Length
    case CURLE_GOT_NOTHING:         // closed before any answer
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // A TLS alert is the server refusing us (a client certificate it
      // does not take, under TLS 1.3 only told after the handshake).
      return errorText.find("alert") == std::string_view::npos;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_COULDNT_CONNECT:
      return isNetworkErrno(osErrno);
    case CURLE_COULDNT_RESOLVE_HOST:
      return isTemporaryResolveFailure(host);
    default:
      return false;
  }
}

}  // namespace vlkr::net
