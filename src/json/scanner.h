// The one JSON scanner every decoder and writer here is built on. It walks a
// text left to right without recursion (containers are tracked in a bit
// stack of kMaxDepth entries), reports each token to a handler with its byte
// span, and stops at the first syntax error with a message in the style
// users of other JSON tools know ("invalid character 'x' after array
// element", "unexpected end of JSON input").
//
// Handler interface (every method returns false to stop the scan; the
// handler then keeps its own error):
//   bool open(char c, const char* at);           '{' or '[' of a non-empty container
//   bool close(char c, const char* at);          its '}' or ']'
//   bool empty(char c, const char* b, const char* e);  "{}" or "[]" (inner white space included)
//   bool separator();                            ',' between members or elements
//   bool name(const char* b, const char* e);     a member name, quotes included
//   bool scalar(Kind k, const char* b, const char* e);  string (quotes included), number, literal
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/error.h"
#include "json/json.h"

namespace vlkr::json::detail {

Error unexpectedEnd();
Error invalidChar(unsigned char c, const char* context);
Error exceededDepth();

inline bool isSpace(char c) {
  // Most bytes are above ' ': one comparison for them.
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\n' || c == '\r' || c == '\t');
}

inline const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

// Marks (with its high bit) each of the 8 bytes of w that is '"', '\\' or
// below 0x20. A borrow can only mark bytes above a byte that really matches,
// so the lowest mark is exact: on a little-endian load it is the first
// special byte in text order.
inline uint64_t stringSpecialMask(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
  const uint64_t zeroQ = (q - ones) & ~q, zeroB = (b - ones) & ~b, ctl = (w - ones * 0x20) & ~w;
  return (zeroQ | zeroB | ctl) & highs;
}

inline bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

#if defined(__SSE2__)
// Bit i set when byte i of the 16 at p is '"', '\\' or below 0x20.
inline uint32_t stringSpecialMask16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  return static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}
#endif

// The first '"', '\\' or control byte in [p, end), or end.
[[gnu::always_inline]] inline const char* findStringSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16)
    if (const uint32_t m = stringSpecialMask16(p)) return p + std::countr_zero(m);
#endif
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (const uint64_t m = stringSpecialMask(w)) {
      if constexpr (std::endian::native == std::endian::little)
        return p + (std::countr_zero(m) >> 3);
      break;  // the byte loop finds it
    }
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

// p at the opening quote. Returns the position after the closing quote, or
// nullptr with *err set. *escaped tells whether a backslash was seen.
[[gnu::always_inline]] inline const char* scanString(const char* p, const char* end, Error* err,
                                                     bool* escaped) {
  ++p;
  for (;;) {
    p = findStringSpecial(p, end);
    if (p >= end) {
      *err = unexpectedEnd();
      return nullptr;
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c < 0x20) {
      *err = invalidChar(c, "in string literal");
      return nullptr;
    }
    // A backslash escape.
    *escaped = true;
    if (++p >= end) {
      *err = unexpectedEnd();
      return nullptr;
    }
    switch (*p) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p;
        break;
      case 'u':
        ++p;
        for (int i = 0; i < 4; ++i, ++p) {
          if (p >= end) {
            *err = unexpectedEnd();
            return nullptr;
          }
          if (!isHex(*p)) {
            *err =
                invalidChar(static_cast<unsigned char>(*p), "in \\u hexadecimal character escape");
            return nullptr;
          }
        }
        break;
      default:
        *err = invalidChar(static_cast<unsigned char>(*p), "in string escape code");
        return nullptr;
    }
  }
}

inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// p at '-' or a digit. Returns the position after the number. What follows
// the number is judged by the caller, as in "01" (a second value).
inline const char* scanNumber(const char* p, const char* end, Error* err) {
  auto need = [&](const char* context) -> bool {
    if (p >= end) {
      *err = unexpectedEnd();
      return false;
    }
    if (!isDigit(*p)) {
      *err = invalidChar(static_cast<unsigned char>(*p), context);
      return false;
    }
    return true;
  };
  if (*p == '-') {
    ++p;
    if (!need("in numeric literal")) return nullptr;
  }
  if (*p == '0') {
    ++p;
  } else {
    while (p < end && isDigit(*p)) ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    if (!need("after decimal point in numeric literal")) return nullptr;
    while (p < end && isDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (!need("in exponent of numeric literal")) return nullptr;
    while (p < end && isDigit(*p)) ++p;
  }
  return p;
}

// p at 't', 'f' or 'n'.
inline const char* scanLiteral(const char* p, const char* end, Error* err, Kind* kind) {
  const char* word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
  *kind = *p == 'n' ? Kind::Null : Kind::Bool;
  for (const char* w = word + 1; *w; ++w) {
    ++p;
    if (p >= end) {
      *err = unexpectedEnd();
      return nullptr;
    }
    if (*p != *w) {
      *err = invalidChar(static_cast<unsigned char>(*p),
                         (std::string("in literal ") + word + " (expecting '" + *w + "')").c_str());
      return nullptr;
    }
  }
  return p + 1;
}

// Scans one value starting at p (white space before it allowed) and returns
// the position right after it, or nullptr: then either *err holds the syntax
// error or the handler stopped the scan. maxDepth (at most kMaxDepth) is the
// nesting still allowed here, for a value inside containers opened elsewhere.
template <class Handler>
const char* scanValue(const char* p, const char* end, Handler& h, Error* err,
                      int maxDepth = kMaxDepth) {
  uint64_t objectBits[kMaxDepth / 64 + 1];
  int depth = 0;
  auto inObject = [&] { return (objectBits[(depth - 1) >> 6] >> ((depth - 1) & 63)) & 1; };
  auto push = [&](bool object) -> bool {
    const uint64_t bit = uint64_t{1} << (depth & 63);
    uint64_t& word = objectBits[depth >> 6];
    if ((depth & 63) == 0) word = 0;  // a word's first bit: it holds no earlier bits to keep
    word = object ? (word | bit) : (word & ~bit);
    ++depth;
    return true;
  };
  // A member name at p (must be '"'), then ':' and white space.
  // Always inlined: it runs for every member name of every object.
  auto scanName = [&]() __attribute__((always_inline))->bool {
    if (*p != '"') {
      *err =
          invalidChar(static_cast<unsigned char>(*p), "looking for beginning of object key string");
      return false;
    }
    bool escaped = false;
    const char* e = scanString(p, end, err, &escaped);
    if (!e || !h.name(p, e)) return false;
    p = skipSpace(e, end);
    if (p >= end) {
      *err = unexpectedEnd();
      return false;
    }
    if (*p != ':') {
      *err = invalidChar(static_cast<unsigned char>(*p), "after object key");
      return false;
    }
    ++p;
    return true;
  };

  for (;;) {
    // A value starts here.
    p = skipSpace(p, end);
    if (p >= end) {
      *err = unexpectedEnd();
      return nullptr;
    }
    const char c = *p;
    if (c == '{' || c == '[') {
      if (depth >= maxDepth) {  // an empty container counts as a level too
        *err = exceededDepth();
        return nullptr;
      }
      const char closeChar = c == '{' ? '}' : ']';
      const char* at = p;
      p = skipSpace(p + 1, end);
      if (p >= end) {
        *err = unexpectedEnd();
        return nullptr;
      }
      if (*p == closeChar) {
        ++p;
        if (!h.empty(c, at, p)) return nullptr;
      } else {
        if (!push(c == '{') || !h.open(c, at)) return nullptr;
        if (c == '{' && !scanName()) return nullptr;
        continue;  // the first member's or element's value
      }
    } else if (c == '"') {
      bool escaped = false;
      const char* e = scanString(p, end, err, &escaped);
      if (!e || !h.scalar(Kind::String, p, e)) return nullptr;
      p = e;
    } else if (c == '-' || isDigit(c)) {
      const char* e = scanNumber(p, end, err);
      if (!e || !h.scalar(Kind::Number, p, e)) return nullptr;
      p = e;
    } else if (c == 't' || c == 'f' || c == 'n') {
      Kind kind;
      const char* e = scanLiteral(p, end, err, &kind);
      if (!e || !h.scalar(kind, p, e)) return nullptr;
      p = e;
    } else {
      *err = invalidChar(static_cast<unsigned char>(c), "looking for beginning of value");
      return nullptr;
    }

    // A value ended: close containers until one goes on with a ','.
    for (;;) {
      if (depth == 0) return p;
      p = skipSpace(p, end);
      if (p >= end) {
        *err = unexpectedEnd();
        return nullptr;
      }
      const bool object = inObject();
      if (*p == ',') {
        ++p;
        if (!h.separator()) return nullptr;
        if (object) {
          p = skipSpace(p, end);
          if (p >= end) {
            *err = unexpectedEnd();
            return nullptr;
          }
          if (!scanName()) return nullptr;
        }
        break;
      }
      if (*p == (object ? '}' : ']')) {
        --depth;
        if (!h.close(*p, p)) return nullptr;
        ++p;
        continue;
      }
      *err = invalidChar(static_cast<unsigned char>(*p),
                         object ? "after object key:value pair" : "after array element");
      return nullptr;
    }
  }
}

// A handler that only checks.
struct NoHandler {
  bool open(char, const char*) { return true; }
  bool close(char, const char*) { return true; }
  bool empty(char, const char*, const char*) { return true; }
  bool separator() { return true; }
  bool name(const char*, const char*) { return true; }
  bool scalar(Kind, const char*, const char*) { return true; }
};

// Scans a whole text: one value with optional white space around it.
template <class Handler>
Error scanDocument(std::string_view text, Handler& h, bool* handlerStopped = nullptr) {
  Error err;
  const char* end = text.data() + text.size();
  const char* p = scanValue(text.data(), end, h, &err);
  if (!p) {
    if (handlerStopped) *handlerStopped = err.ok();
    return err;
  }
  p = skipSpace(p, end);
  if (p < end) return invalidChar(static_cast<unsigned char>(*p), "after top-level value");
  return Error();
}

// The decoded content of a validated string token [b, e) (quotes included):
// escapes resolved, lone surrogates and invalid UTF-8 bytes as U+FFFD.
void unescapeString(const char* b, const char* e, std::string* out);

// "number 1.5"-style description of a scalar for mismatch messages.
std::string describeFound(Kind k, const char* b, const char* e);

// A mismatch message: "cannot unmarshal <found> into member <path> of type
// <want>" ("into value of type" at the top).
Error mismatchError(const std::string& found, const std::string& path, const char* want);

// Decodes the value starting at p (white space before it allowed) into a
// generic value, checking its syntax on the way; returns the position after
// it or nullptr with *err set. `path` names the place in mismatch messages;
// maxDepth is as for scanValue.
const char* parseGenericAt(const char* p, const char* end, Value* out, Error* err,
                           const std::string& path, int maxDepth = kMaxDepth);
// As parseGenericAt, without building the value: the same texts pass and
// fail, with the same errors.
const char* checkGenericAt(const char* p, const char* end, Error* err, const std::string& path,
                           int maxDepth = kMaxDepth);

// A handler that learns the kind of the top-level value and hands each member
// of a top-level object to store(name, b, e), [b, e) being the value's bytes,
// in text order. check(kind, b, e) sees every scalar, at any depth, first; it
// stops the scan by returning false.
template <class Store, class Check>
class TopLevelMembers {
 public:
  TopLevelMembers(Store store, Check check) : store_(store), check_(check) {}

  Kind topKind = Kind::Null;

  bool open(char c, const char* at) {
    if (depth_ == 0) topKind = c == '{' ? Kind::Object : Kind::Array;
    if (depth_ == 1) valueBegin_ = at;
    ++depth_;
    return true;
  }
  bool close(char, const char* at) {
    if (--depth_ == 1) member(valueBegin_, at + 1);
    return true;
  }
  bool empty(char c, const char* b, const char* e) {
    if (depth_ == 0) topKind = c == '{' ? Kind::Object : Kind::Array;
    if (depth_ == 1) member(b, e);
    return true;
  }
  bool separator() { return true; }
  bool name(const char* b, const char* e) {
    if (depth_ == 1) unescapeString(b, e, &name_);
    return true;
  }
  bool scalar(Kind k, const char* b, const char* e) {
    if (depth_ == 0) topKind = k;
    if (!check_(k, b, e)) return false;
    if (depth_ == 1) member(b, e);
    return true;
  }

 private:
  void member(const char* b, const char* e) {
    if (topKind == Kind::Object) store_(name_, b, e);
  }

  Store store_;
  Check check_;
  int depth_ = 0;
  const char* valueBegin_ = nullptr;
  std::string name_;
};

}  // namespace vlkr::json::detail
