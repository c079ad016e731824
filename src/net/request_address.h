// Request addresses as this client understands them. An address is parsed by
// our own rules (libcurl 7.61 has no URL API) and then rebuilt unambiguously
// for libcurl, so that the host we judge for the Authorization rule is the
// host libcurl connects to.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vlkr::net {

struct RequestAddress {
  std::string scheme;  // lower case; "" when the address has none
  std::string host;    // lower case, IPv6 without brackets; "" when absent
  std::string wire;    // what libcurl gets: fragment cut, unsafe bytes escaped
};

// Parses an absolute or scheme-less address. Fails (reason only, no address)
// on control characters, bad percent escapes, a bad port, unbalanced IPv6
// brackets, bytes that cannot be in a host name, or a missing scheme before ":".
Result<RequestAddress> parseRequestAddress(std::string_view url);

// The scheme an address names, as written (any letter case); "" when it
// names none. Reads only the scheme, so it answers for any address, even one
// that parseRequestAddress refuses.
std::string_view schemeOf(std::string_view url);

// The address a Location header points to, resolved against the address
// that answered it by RFC 3986 (section 5.2: dot segments removed, the
// fragment kept). Ours rather than libcurl's, whose releases resolve and
// normalise differently.
std::string resolveReference(std::string_view base, std::string_view ref);

// Whether a parsed address may be sent: scheme http or https and a host.
Error checkSendable(const RequestAddress& address);

// The address for error texts: any password replaced by "***", then quoted
// with control and invalid bytes escaped, e.g. "https://u:***@h/p".
std::string quoteAddress(std::string_view url);

// True when host equals parent or is a subdomain of it (both lower case).
bool isDomainOrSubdomain(std::string_view host, std::string_view parent);

}  // namespace vlkr::net
