#include "satellite/server_address.h"

#include <string>

#include "common/text.h"
#include "net/request_address.h"

namespace vlkr::satellite {

Error RequireHttps(std::string_view serverURL) {
  const std::string scheme = toLowerAscii(net::schemeOf(serverURL));
  if (scheme.empty() || scheme == "https") return {};
  return Error::make("https is required for the Satellite server address " +
                     net::quoteAddress(serverURL) +
                     ": the user name and password are sent over https only");
}

}  // namespace vlkr::satellite
