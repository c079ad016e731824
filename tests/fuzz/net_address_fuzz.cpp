// Request addresses come from catalogue files and servers (redirects): the
// parser must not crash, the address rebuilt for libcurl must parse back
// to the same scheme and host (no second reading of another host), and no
// address with a NUL byte (which libcurl's C string would cut) is accepted.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/request_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  for (char c : vlkr::net::quoteAddress(url)) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  vlkr::Result<vlkr::net::RequestAddress> a = vlkr::net::parseRequestAddress(url);
  if (!a.ok()) return 0;
  if (url.find('\0') != std::string_view::npos || a.value.wire.find('\0') != std::string::npos) {
    std::abort();
  }
  vlkr::Result<vlkr::net::RequestAddress> again = vlkr::net::parseRequestAddress(a.value.wire);
  if (!again.ok() || again.value.scheme != a.value.scheme || again.value.host != a.value.host ||
      again.value.wire != a.value.wire) {
    std::abort();
  }
  return 0;
}
