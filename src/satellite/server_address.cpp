#include "satellite/server_address.h"

#include <string>

#include "common/text.h"
#include "net/request_address.h"

namespace vlkr::satellite {

Error RequireHttps(std::string_view serverURL) {
  if (toLowerAscii(net::schemeOf(serverURL)) == "http") {
    return Error::make("https is required for the Satellite server address " +
                       net::quoteAddress(serverURL) +
                       ": the user name and password are sent over https only");
  }
  constexpr std::string_view kPrefix = "https://";
  const bool prefixed = toLowerAscii(serverURL.substr(0, kPrefix.size())) == kPrefix;
  // An address that does parse must name a host; one that does not fails as
  // a request, with the parser's reason, before anything is sent.
  const Result<net::RequestAddress> parsed = net::parseRequestAddress(serverURL);
  if (prefixed && (!parsed.ok() || !parsed.value.host.empty())) return {};
  return Error::make(
      "the Satellite address must start with https:// (for example "
      "https://satellite.example.com)");
}

}  // namespace vlkr::satellite
