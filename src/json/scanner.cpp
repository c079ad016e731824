/*
 * Builds the error texts that scanning and decoding report, turns string tokens into their decoded
 * content, and checks a whole text by scanning it with a handler that accepts every token. The
 * string decoding does no syntax checks: it reads the byte after a backslash and four hex digits
 * after 'u' because scanString has already accepted the token. A span must therefore have passed a
 * scan before it is decoded here. No state is kept between calls; results go into the return value
 * or the caller's string.
 */
#include "json/scanner.h"

#include <cstdio>

#include "common/text.h"

namespace vlkr::json {

namespace detail {

Error unexpectedEnd() {
  return Error::make("unexpected end of JSON input");
}

// The byte in single quotes, readable whatever it is: control bytes as
// escapes, a byte above 0x7F as the character of that number.
static std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  switch (c) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
  }
  char buf[16];
  if (c < 0x20 || c == 0x7F) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
  }
  if ((c >= 0x80 && c < 0xA1) || c == 0xAD) {
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
    return buf;
  }
  std::string s = "'";
  appendUtf8(s, c);
  return s + "'";
}

Error invalidChar(unsigned char c, const char* context) {
  return Error::make("invalid character " + quoteChar(c) + " " + context);
}

Error exceededDepth() {
  return Error::make("exceeded max depth");
}

// c must have passed isHex: whatever is not a digit or a lower-case letter is computed as if it
// were 'A' to 'F'.
static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Needs four readable hex digits at p. "00e9" goes 0, 0, 0xE, 0xE9.
static uint32_t readHex4(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 4) | static_cast<uint32_t>(hexValue(p[i]));
  return v;
}

// The first backslash or byte above 0x7F in [p, end), or end.
static const char* findEscapeOrNonAscii(const char* p, const char* end) {
#if defined(__SSE2__)
  // A tail shorter than 16 bytes is left to the byte loop, so no load reads beyond end.
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    // movemask takes each byte's high bit: set for bytes above 0x7F.
    if (const auto m = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(v, backslash))))
      return p + std::countr_zero(m);
  }
#endif
  while (p < end && *p != '\\' && static_cast<unsigned char>(*p) < 0x80) ++p;
  return p;
}

// b and e must not point into *out, which is cleared before the token is read.
void unescapeString(const char* b, const char* e, std::string* out) {
  ++b, --e;  // the quotes
  out->clear();
  // Most strings are plain ASCII without escapes: one copy.
  const char* p = findEscapeOrNonAscii(b, e);
  if (p == e) {
    out->assign(b, e);
    return;
  }
  // An estimate: escapes shrink, but an invalid byte grows to the three bytes of U+FFFD.
  out->reserve(static_cast<size_t>(e - b));
  out->append(b, p);
  // Ends before the closing quote, so a sequence cut short at the end of the string cannot take
  // the quote in.
  const std::string_view all(b, static_cast<size_t>(e - b));
  while (p < e) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      const char k = p[1];
      p += 2;
      switch (k) {
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          uint32_t cp = readHex4(p);
          p += 4;
          if (cp >= 0xD800 && cp < 0xE000) {
            // Only a high surrogate followed by an escaped low one makes a
            // character; anything else is the replacement character.
            uint32_t low = 0;
            if (cp < 0xDC00 && e - p >= 6 && p[0] == '\\' && p[1] == 'u' &&
                (low = readHex4(p + 2)) >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              p += 6;
            } else {
              cp = 0xFFFD;
            }
          }
          appendUtf8(*out, cp);
          break;
        }
        default:
          *out += k;
          break;  // '"', '\\', '/'
      }
    } else if (c < 0x80) {
      *out += static_cast<char>(c);
      ++p;
    } else {
      uint32_t cp;
      const size_t n = decodeUtf8(all, static_cast<size_t>(p - b), &cp);
      if (n == 0) {
        appendUtf8(*out, 0xFFFD);
        // Skips one byte only, so that a valid character right after a broken sequence is kept.
        ++p;
      } else {
        out->append(p, n);
        p += n;
      }
    }
  }
}

std::string describeFound(Kind k, const char* b, const char* e) {
  if (k == Kind::Number) return "number " + std::string(b, e);
  return kindName(k);
}

Error mismatchError(const std::string& found, const std::string& path, const char* want) {
  if (path.empty()) return Error::make("cannot unmarshal " + found + " into value of type " + want);
  return Error::make("cannot unmarshal " + found + " into member " + path + " of type " + want);
}

}  // namespace detail

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "unknown";
}

Error validate(std::string_view text) {
  detail::NoHandler h;
  return detail::scanDocument(text, h);
}

}  // namespace vlkr::json
