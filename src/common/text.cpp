/*
 * Decodes UTF-8 one sequence at a time and builds escaping, validation, trimming and counting on
 * that one decoder, so they agree on what a valid sequence is. They step forward by the length it
 * returns; on 0 they stop, or treat the one byte as a unit of its own and go on. The number
 * helpers work on plain ASCII text without it. The trimming functions return views into the
 * caller's text, which must outlive them.
 */
#include "common/text.h"

#include <charconv>

namespace vlkr {

// The caller must keep i below s.size(), as s[i] is read unchecked. On failure *cp is left
// untouched. E2 82 AC takes v through 2 and 0x82 to 0x20AC, with length 3.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t len;
  uint32_t v, min;
  // C0 and C1 are refused as lead bytes: they could only encode values below 0x80, which have a
  // one-byte form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, v = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, v = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  // The lead byte does not rule out overlong forms, surrogates or values past U+10FFFF: E0 80 AF
  // decodes to 0x2F, below the minimum of 0x800, and F4 90 80 80 to 0x110000.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

// The inverse of decodeUtf8. The range is not checked, so the caller must pass a valid code point.
// U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Code points that change how the rest of a line is shown without being
// seen: the bidirectional controls and marks (a line, MD5 included, shown
// reversed) and the zero-width characters (two different names that look
// the same).
bool isInvisibleFormat(uint32_t cp) {
  return cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         cp == 0x2060 || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

bool isControl(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// s with every byte of the code points that hide chooses, and every byte
// that is not valid UTF-8 for which hideInvalid says so, shown as "\xNN".
template <class Hide, class HideInvalid>
std::string escaped(std::string_view s, Hide hide, HideInvalid hideInvalid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(s.size());
  const auto escape = [&shown](unsigned char b) {
    shown += "\\x";
    shown += kHex[b >> 4];
    shown += kHex[b & 0xF];
  };
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    const size_t n = decodeUtf8(s, i, &cp);
    if (n == 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (hideInvalid(b)) {
        escape(b);
      } else {
        shown += s[i];
      }
      // Step over a single byte, so that a valid character right after a broken sequence is still
      // found: in E2 82 41 the first two bytes are invalid one by one and 41 is read as 'A'.
      i += 1;
      continue;
    }
    if (hide(cp)) {
      for (size_t k = 0; k < n; ++k) escape(static_cast<unsigned char>(s[i + k]));
    } else {
      shown.append(s.substr(i, n));
    }
    i += n;
  }
  return shown;
}

}  // namespace

std::string visibleText(std::string_view s) {
  return escaped(
      s, [](uint32_t cp) { return isControl(cp) || isInvisibleFormat(cp); },
      [](unsigned char) { return true; });
}

std::string controlsShown(std::string_view s) {
  // A lone byte 0x80-0x9F is a C1 control to a terminal that is not in UTF-8.
  return escaped(s, isControl, [](unsigned char b) { return b >= 0x80 && b <= 0x9F; });
}

bool isValidUtf8(std::string_view s) {
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = decodeUtf8(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

bool isUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white-space character ending at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  // Three bytes are enough, as the longest white-space characters, such as U+3000 (E3 80 80), take
  // three. A try counts when the decoded sequence ends exactly at end, so for U+3000 the first two
  // tries fail and the third succeeds. A four-byte character falls through to 0.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    uint32_t cp;
    if (decodeUtf8(s, end - len, &cp) == len) return isUnicodeSpace(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp;
    const size_t n = decodeUtf8(s, begin, &cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t n = spaceBefore(s, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

size_t codePointCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    uint32_t cp;
    const size_t n = decodeUtf8(s, i, &cp);
    i += n ? n : 1;
  }
  return count;
}

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  const size_t have = codePointCount(s);
  if (have < width) out.append(width - have, ' ');
  return out;
}

// The suffix comes on top of maxBytes: "abcdef" cut at 4 with "..." gives the 7 bytes "abcd...".
std::string cutBytes(std::string_view s, size_t maxBytes, std::string_view suffix) {
  if (s.size() <= maxBytes) return std::string(s);
  std::string out(s.substr(0, maxBytes));
  out += suffix;
  return out;
}

// Takes the shortest digits and the exponent from to_chars and lays them out again, plain or
// scientific. Zero arrives as 0e+00 and comes out as "0".
std::string formatShortest(double v) {
  // Shortest round-trip digits in scientific form, e.g. "1.5e+06".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // Infinity and NaN have no exponent part, so they must leave before the search for 'e'.
  if (sci == "inf" || sci == "-inf") return sci == "inf" ? "+Inf" : "-Inf";
  if (sci == "nan" || sci == "-nan") return "NaN";
  const size_t e = sci.find('e');
  const int exp = std::atoi(sci.c_str() + e + 1);
  std::string mant = sci.substr(0, e);
  bool neg = false;
  if (!mant.empty() && mant[0] == '-') {
    neg = true;
    mant.erase(0, 1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  // 150000 has exponent 5 and stays plain; 1500000 has exponent 6 and becomes "1.5e+06", the
  // exponent padded to two digits.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // The point belongs exp + 1 digits in, with zeros filling a gap on either side: 1.5e-04 gives
  // 0.00015, 1.5e+03 gives 1500 and 1.25e+01 gives 12.5.
  if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

bool parseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  // The magnitude is gathered unsigned because the lowest int64 lies one further from zero than
  // the highest.
  const uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests v * 10 + d > limit without overflowing. With a last digit of 8 the bound on v is
    // 922337203685477579 for a positive number and 922337203685477580 for a negative one, so
    // 9223372036854775808 passes only with a minus sign.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

std::string hexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  // As unsigned char, bytes from 0x80 up cannot become negative table indexes.
  for (unsigned char b : bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

}  // namespace vlkr
