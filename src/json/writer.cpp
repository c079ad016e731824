// The two writers: quoted strings for compact records, and the indented
// re-layout of raw text that keeps the server's own spelling.
#include "common/files.h"
#include "common/text.h"
#include "json/json.h"
#include "json/scanner.h"

namespace vlkr::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, uint32_t cp) {
  const char esc[6] = {
      '\\',          'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF],
      kHex[cp & 0xF]};
  out.append(esc, 6);
}

// True for U+2028 and U+2029 starting at p (three bytes E2 80 A8/A9).
bool isLineSeparatorAt(const char* p, const char* end) {
  return end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
         (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9);
}

// With a drain, the text is handed over whenever it reaches this size.
constexpr size_t kDrainBytes = 1 << 20;

// Hands out's text to drain when it is large enough; false (with *err set)
// when drain failed.
bool drainIfFull(std::string& out, const Drain* drain, Error* err) {
  if (drain == nullptr || out.size() < kDrainBytes) return true;
  *err = (*drain)(out);
  return err->ok();
}

// Copies a validated string token [b, e) with <, >, & and U+2028/U+2029
// escaped; everything else, escapes included, byte for byte. A string of
// many megabytes is handed to the drain as it goes.
bool appendStringToken(std::string& out, const char* b, const char* e, const Drain* drain = nullptr,
                       Error* err = nullptr) {
  const char* run = b;
  for (const char* p = b; p < e; ++p) {
    if (drain && static_cast<size_t>(p - run) >= kDrainBytes) {
      out.append(run, p);
      run = p;
      if (!drainIfFull(out, drain, err)) return false;
    }
    const char c = *p;
    if (c != '<' && c != '>' && c != '&' && c != '\xE2') continue;
    if (c == '\xE2' && !isLineSeparatorAt(p, e)) continue;
    out.append(run, p);
    if (c == '\xE2') {
      appendUnicodeEscape(out, static_cast<unsigned char>(p[2]) == 0xA8 ? 0x2028 : 0x2029);
      p += 2;
    } else {
      appendUnicodeEscape(out, static_cast<unsigned char>(c));
    }
    run = p + 1;
    if (!drainIfFull(out, drain, err)) return false;
  }
  out.append(run, e);
  return true;
}

class Indenter {
 public:
  Indenter(std::string& out, int depth, const Drain* drain)
      : out_(out), level_(depth), drain_(drain) {}

  Error drainErr;

  bool open(char c, const char*) {
    out_ += c;
    ++level_;
    newline();
    return drainIfFull(out_, drain_, &drainErr);
  }
  bool close(char c, const char*) {
    --level_;
    newline();
    out_ += c;
    return true;
  }
  bool empty(char c, const char*, const char*) {
    out_ += c;
    out_ += c == '{' ? '}' : ']';
    return true;
  }
  bool separator() {
    out_ += ',';
    newline();
    return drainIfFull(out_, drain_, &drainErr);
  }
  bool name(const char* b, const char* e) {
    if (!appendStringToken(out_, b, e, drain_, &drainErr)) return false;
    out_.append(": ", 2);
    return true;
  }
  bool scalar(Kind k, const char* b, const char* e) {
    if (k == Kind::String) return appendStringToken(out_, b, e, drain_, &drainErr);
    out_.append(b, e);
    return drainIfFull(out_, drain_, &drainErr);
  }

 private:
  void newline() {
    out_ += '\n';
    out_.append(static_cast<size_t>(level_) * 2, ' ');
  }

  std::string& out_;
  int level_;
  const Drain* drain_;
};

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;
  auto flush = [&](size_t i) { out.append(s.data() + run, i - run); };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      uint32_t cp;
      const size_t n = decodeUtf8(s, i, &cp);
      if (n != 0 && cp != 0x2028 && cp != 0x2029) {
        i += n;
        continue;
      }
      flush(i);
      appendUnicodeEscape(out, n == 0 ? 0xFFFD : cp);
      i += n == 0 ? 1 : n;
      run = i;
      continue;
    }
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
    }
    if (esc) {
      flush(i);
      out += esc;
      run = ++i;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      flush(i);
      appendUnicodeEscape(out, c);
      run = ++i;
    } else {
      ++i;
    }
  }
  flush(s.size());
  out += '"';
}

Error appendIndented(std::string& out, std::string_view raw, int depth, const Drain& drain) {
  const size_t before = out.size();
  if (!drain) {
    // Room for the text and some indentation at once; growth does the rest.
    const size_t capacity = out.capacity();
    out.reserve(before + raw.size() + raw.size() / 2);
    if (out.capacity() != capacity) adviseHugePages(out.data(), out.capacity());
  }
  Indenter h(out, depth < 0 ? 0 : depth, drain ? &drain : nullptr);
  Error err = detail::scanDocument(raw, h);
  if (!err) err = h.drainErr;
  if (err && !drain) out.resize(before);
  return err;
}

}  // namespace vlkr::json
