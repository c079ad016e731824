#include "net/request_address.h"

#include <cstdio>
#include <optional>

#include "common/text.h"

namespace vlkr::net {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string quoted(std::string_view s) {
  std::string out(1, '"');
  out += s;
  out += '"';
  return out;
}

// "%" must start a two-digit hex escape.
Error checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return Error::make("invalid URL escape " + quoted(s.substr(i, 3)));
    }
  }
  return {};
}

// Bytes a host name may hold besides letters and digits (percent escapes and
// non-ASCII names included; libcurl converts those).
bool isHostByte(char c) {
  if (isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Escapes what must not reach a request line raw: space, quotes, angle
// brackets, backslash and friends, and non-ASCII bytes.
std::string escapeUnsafe(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || std::string_view(" \"<>\\^`{|}").find(c) != std::string_view::npos) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// The scheme: letters first, then letters, digits, "+", "-", "." up to ":".
// Returns false with an error when ":" comes first.
bool splitScheme(std::string_view url, std::string_view* scheme, std::string_view* rest,
                 Error* err) {
  *scheme = {};
  *rest = url;
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        *err = Error::make("missing protocol scheme");
        return false;
      }
      *scheme = url.substr(0, i);
      *rest = url.substr(i + 1);
    }
    return true;
  }
  return true;
}

struct Authority {
  std::string userinfo;
  std::string host;  // brackets removed
  std::string port;
};

Result<Authority> parseAuthority(std::string_view auth) {
  Authority a;
  std::string_view hostport = auth;
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) {
    a.userinfo = std::string(auth.substr(0, at));
    if (Error e = checkEscapes(a.userinfo)) return e;
    hostport = auth.substr(at + 1);
  }
  std::string_view portPart;
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Error::make("missing ']' in host");
    a.host = std::string(hostport.substr(1, close - 1));
    portPart = hostport.substr(close + 1);
    if (!portPart.empty() && portPart[0] != ':') {
      return Error::make("invalid port " + quoted(portPart) + " after host");
    }
    if (a.host.find(':') == std::string::npos) {
      return Error::make("invalid IPv6 host " + quoted(hostport.substr(0, close + 1)));
    }
    for (char c : a.host) {
      if (!isHex(c) && c != ':' && c != '.' && c != '%') {
        return Error::make("invalid character " + quoted(std::string(1, c)) + " in host name");
      }
    }
  } else {
    const size_t colon = hostport.rfind(':');
    a.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) portPart = hostport.substr(colon);
    for (char c : a.host) {
      if (!isHostByte(c)) {
        return Error::make("invalid character " + quoted(std::string(1, c)) + " in host name");
      }
    }
    if (Error e = checkEscapes(a.host)) return e;
  }
  if (!portPart.empty()) {
    for (char c : portPart.substr(1)) {
      if (!isDigit(c)) return Error::make("invalid port " + quoted(portPart) + " after host");
    }
    a.port = std::string(portPart.substr(1));
  }
  return a;
}

// The five parts of RFC 3986, appendix B; an absent part is std::nullopt.
struct UriParts {
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

UriParts splitUri(std::string_view s) {
  UriParts p;
  if (const size_t hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (const size_t q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  std::string_view scheme, rest;
  Error noScheme;
  if (splitScheme(s, &scheme, &rest, &noScheme) && !scheme.empty()) {
    p.scheme = scheme;
    s = rest;
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const size_t slash = s.find('/');
    p.authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  p.path = s;
  return p;
}

// RFC 3986, section 5.2.4.
std::string removeDotSegments(std::string_view path) {
  std::string in(path);
  std::string out;
  const auto dropLastSegment = [&out] {
    const size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in.erase(1);
    } else if (in.starts_with("/../")) {
      in.erase(0, 3);
      dropLastSegment();
    } else if (in == "/..") {
      in.erase(1);
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      const size_t next = in.find('/', 1);
      out.append(in, 0, next);
      in.erase(0, next);
    }
  }
  return out;
}

}  // namespace

std::string resolveReference(std::string_view base, std::string_view ref) {
  const UriParts b = splitUri(base);
  const UriParts r = splitUri(ref);
  UriParts t;
  std::string path;
  t.scheme = r.scheme ? r.scheme : b.scheme;
  if (r.scheme || r.authority) {
    t.authority = r.authority;
    path = removeDotSegments(r.path);
    t.query = r.query;
  } else {
    t.authority = b.authority;
    if (r.path.empty()) {
      path = b.path;
      t.query = r.query ? r.query : b.query;
    } else {
      if (r.path[0] == '/') {
        path = removeDotSegments(r.path);
      } else if (b.authority && b.path.empty()) {
        path = removeDotSegments(std::string(1, '/').append(r.path));
      } else {
        const std::string_view dir = b.path.substr(0, b.path.rfind('/') + 1);
        path = removeDotSegments(std::string(dir).append(r.path));
      }
      t.query = r.query;
    }
  }
  std::string out;
  if (t.scheme) out.append(*t.scheme).append(1, ':');
  if (t.authority) out.append("//").append(*t.authority);
  out += path;
  if (t.query) out.append(1, '?').append(*t.query);
  if (r.fragment) out.append(1, '#').append(*r.fragment);
  return out;
}

Result<RequestAddress> parseRequestAddress(std::string_view url) {
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Error::make("invalid control character in URL");
  }
  if (const size_t hash = url.find('#'); hash != std::string_view::npos) {
    if (Error e = checkEscapes(url.substr(hash + 1))) return e;
    url = url.substr(0, hash);
  }
  std::string_view scheme, rest;
  Error err;
  if (!splitScheme(url, &scheme, &rest, &err)) return err;

  std::string_view query;
  bool hasQuery = false;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    hasQuery = true;
  }

  RequestAddress out;
  out.scheme = toLowerAscii(scheme);
  std::string_view path = rest;
  Authority auth;
  const bool hasAuthority = rest.substr(0, 2) == "//";
  if (hasAuthority) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    Result<Authority> a = parseAuthority(rest.substr(0, slash));
    if (!a.ok()) return a.err;
    auth = std::move(a.value);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    out.host = toLowerAscii(auth.host);
  } else if (scheme.empty()) {
    const std::string_view first = path.substr(0, path.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Error::make("first path segment in URL cannot contain colon");
    }
  }
  if (Error e = checkEscapes(path)) return e;

  std::string wire;
  if (!scheme.empty()) wire = out.scheme + ":";
  if (hasAuthority) {
    wire += "//";
    if (!auth.userinfo.empty()) {
      // A raw "@" in the user part would let another parser see another host.
      std::string user;
      for (char c : auth.userinfo) user += c == '@' ? std::string("%40") : std::string(1, c);
      wire += escapeUnsafe(user) + "@";
    }
    wire += auth.host.find(':') != std::string::npos ? "[" + auth.host + "]" : auth.host;
    if (!auth.port.empty()) {
      wire += ':';
      wire += auth.port;
    }
    if (path.empty()) path = "/";
  }
  wire += escapeUnsafe(path);
  if (hasQuery) {
    wire += '?';
    wire += escapeUnsafe(query);
  }
  out.wire = std::move(wire);
  return out;
}

std::string_view schemeOf(std::string_view url) {
  std::string_view scheme, rest;
  Error err;
  splitScheme(url, &scheme, &rest, &err);
  return scheme;
}

Error checkSendable(const RequestAddress& address) {
  if (address.scheme != "http" && address.scheme != "https") {
    return Error::make("unsupported protocol scheme " + quoted(address.scheme));
  }
  if (address.host.empty()) return Error::make("no Host in request URL");
  return {};
}

std::string quoteAddress(std::string_view url) {
  // Hide a password of the authority part ("scheme://user:password@host").
  std::string shown(url);
  if (const size_t start = shown.find("://"); start != std::string::npos) {
    const size_t authStart = start + 3;
    const size_t authEnd = shown.find_first_of("/?#", authStart);
    const size_t at = shown.rfind('@', authEnd == std::string::npos ? shown.size() : authEnd);
    if (at != std::string::npos && at >= authStart) {
      const size_t colon = shown.find(':', authStart);
      if (colon != std::string::npos && colon < at) {
        shown.replace(colon + 1, at - colon - 1, "***");
      }
    }
  }
  std::string out = "\"";
  for (size_t i = 0; i < shown.size();) {
    uint32_t cp = 0;
    const size_t n = decodeUtf8(shown, i, &cp);
    const auto b = static_cast<unsigned char>(shown[i]);
    if (n == 0 || (n == 1 && (b < 0x20 || b == 0x7f))) {
      static const char* names[] = {"\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};
      if (b >= 0x07 && b <= 0x0d) {
        out += names[b - 0x07];
      } else {
        char buf[5];
        std::snprintf(buf, sizeof buf, "\\x%02x", b);
        out += buf;
      }
      ++i;
      continue;
    }
    if (b == '"' || b == '\\') out += '\\';
    out.append(shown, i, n);
    i += n;
  }
  return out + "\"";
}

bool isDomainOrSubdomain(std::string_view host, std::string_view parent) {
  if (host == parent) return true;
  // An IPv6 address (or a zone) is no host name: never a subdomain of anything.
  if (host.find_first_of(":%") != std::string_view::npos) return false;
  return parent.size() < host.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.' && !parent.empty();
}

}  // namespace vlkr::net
