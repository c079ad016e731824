// The pull reader. It checks the syntax of everything it reads or skips,
// nesting depth included, so that a text that was not validated first gives
// errors, never reads past its end; and a text it read to the end without any
// failed read is valid, which lets decodeWith skip a separate validation.
#include <cstring>

#include "common/text.h"
#include "json/json.h"
#include "json/scanner.h"

namespace vlkr::json {

using detail::invalidChar;
using detail::skipSpace;
using detail::unexpectedEnd;

static bool isPlainAscii(std::string_view s) {
  // Eight bytes at a time: member names are checked for every member read.
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

static bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Reader::Impl {
  const char* p;
  const char* end;
  std::vector<std::string_view> path;  // member names from the top
  Error err;                           // a syntax error met by skip() or readRaw()
  int depth = 0;                       // containers open in readObject/readArray
  bool failed = false;                 // a read failed, even if its caller went on

  Error fail(Error e) {
    failed = true;
    return e;
  }

  std::string pathText() const {
    std::string s;
    for (size_t i = 0; i < path.size(); ++i) {
      if (i) s += '.';
      s.append(path[i]);
    }
    return s;
  }
  // Position at the next token; false at the end of the text.
  bool next() {
    // Compact texts have no white space between tokens: test for that first.
    if (p < end && !detail::isSpace(*p)) return true;
    p = skipSpace(p, end);
    return p < end;
  }
  Error syntaxAt() {
    return fail(p < end ? invalidChar(*p, "looking for beginning of value") : unexpectedEnd());
  }
};

namespace {

// One level of readObject/readArray nesting, within the same limit as the scanner's.
class DepthLevel {
 public:
  explicit DepthLevel(int* depth) : depth_(depth) { ++*depth_; }
  ~DepthLevel() { --*depth_; }
  DepthLevel(const DepthLevel&) = delete;
  DepthLevel& operator=(const DepthLevel&) = delete;

 private:
  int* depth_;
};

}  // namespace

Reader::Reader(std::string_view text) : impl_(std::make_shared<Impl>()) {
  impl_->p = text.data();
  impl_->end = text.data() + text.size();
}

Kind Reader::peek() {
  if (!impl_->next()) return Kind::Null;
  switch (*impl_->p) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
      return Kind::Bool;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Kind::Number;
    default:
      return Kind::Null;
  }
}

bool Reader::isNull() {
  Impl& r = *impl_;
  if (!r.next() || r.end - r.p < 4 || std::memcmp(r.p, "null", 4) != 0) return false;
  r.p += 4;
  return true;
}

// Each read*() leaves its target unchanged on null: scalars keep their value,
// and callers of readArray/readObject see no element or member.

Error Reader::readString(std::string* out, const char* wantType) {
  Impl& r = *impl_;
  if (r.err) return r.err;
  // The wanted kind is checked first: it is the usual case, and the others
  // (null included) then take the general path.
  if (!r.next() || *r.p != '"') {
    if (isNull()) return Error();
    const Kind k = peek();
    if (k != Kind::String) return k == Kind::Null ? r.syntaxAt() : mismatch(k, wantType);
  }
  Error err;
  bool escaped = false;
  const char* e = detail::scanString(r.p, r.end, &err, &escaped);
  if (!e) return r.fail(err);
  if (out) detail::unescapeString(r.p, e, out);
  r.p = e;
  return Error();
}

Error Reader::readInt64(int64_t* out, const char* wantType) {
  Impl& r = *impl_;
  if (r.err) return r.err;
  if (!r.next() || (*r.p != '-' && !detail::isDigit(*r.p))) {
    if (isNull()) return Error();
    const Kind k = peek();
    if (k != Kind::Number) return k == Kind::Null ? r.syntaxAt() : mismatch(k, wantType);
  }
  constexpr Kind k = Kind::Number;
  Error err;
  const char* e = detail::scanNumber(r.p, r.end, &err);
  if (!e) return r.fail(err);
  const std::string_view lit(r.p, static_cast<size_t>(e - r.p));
  int64_t v;
  if (lit.find_first_of(".eE") != std::string_view::npos || !parseInt64(lit, &v))
    return r.fail(detail::mismatchError(detail::describeFound(k, r.p, e), r.pathText(), wantType));
  *out = v;
  r.p = e;
  return Error();
}

Error Reader::readBool(bool* out, const char* wantType) {
  Impl& r = *impl_;
  if (r.err) return r.err;
  if (isNull()) return Error();
  const Kind k = peek();
  if (k != Kind::Bool) return k == Kind::Null ? r.syntaxAt() : mismatch(k, wantType);
  Error err;
  Kind lit;
  const char* e = detail::scanLiteral(r.p, r.end, &err, &lit);
  if (!e) return r.fail(err);
  *out = *r.p == 't';
  r.p = e;
  return Error();
}

Error Reader::readValue(Value* out) {
  Impl& r = *impl_;
  if (r.err) return r.err;
  Error err;
  const char* e = detail::parseGenericAt(r.p, r.end, out, &err, r.pathText(), kMaxDepth - r.depth);
  if (!e) return r.fail(err);
  r.p = e;
  return Error();
}

Error Reader::readGenericRaw(std::string_view* out) {
  Impl& r = *impl_;
  if (r.err) return r.err;
  r.next();
  Error err;
  const char* e = detail::checkGenericAt(r.p, r.end, &err, r.pathText(), kMaxDepth - r.depth);
  if (!e) return r.fail(err);
  *out = std::string_view(r.p, static_cast<size_t>(e - r.p));
  r.p = e;
  return Error();
}

size_t Reader::remainingElements() {
  Impl& r = *impl_;
  size_t n = 0;
  const char* p = r.p;
  detail::NoHandler h;
  Error ignored;
  for (;;) {
    p = detail::scanValue(skipSpace(p, r.end), r.end, h, &ignored, kMaxDepth - r.depth);
    if (!p) return n;
    ++n;
    p = skipSpace(p, r.end);
    if (p == r.end || *p != ',') return n;
    ++p;
  }
}

std::string_view Reader::readRaw() {
  Impl& r = *impl_;
  if (r.err) return {};
  r.next();
  const char* begin = r.p;
  detail::NoHandler h;
  const char* e = detail::scanValue(r.p, r.end, h, &r.err, kMaxDepth - r.depth);
  if (!e) {
    r.failed = true;
    r.p = r.end;
    return {};
  }
  r.p = e;
  return std::string_view(begin, static_cast<size_t>(e - begin));
}

void Reader::skip() {
  readRaw();
}

Error Reader::readObject(const std::function<Error(std::string_view name)>& onMember,
                         const char* wantType) {
  Impl& r = *impl_;
  if (r.err) return r.err;
  if (!r.next() || *r.p != '{') {
    if (isNull()) return Error();
    const Kind k = peek();
    if (k != Kind::Object) return k == Kind::Null ? r.syntaxAt() : mismatch(k, wantType);
  }
  if (r.depth >= kMaxDepth) return r.fail(detail::exceededDepth());
  const DepthLevel level(&r.depth);
  ++r.p;
  if (!r.next()) return r.fail(unexpectedEnd());
  if (*r.p == '}') {
    ++r.p;
    return Error();
  }
  std::string decoded;
  for (;;) {
    if (*r.p != '"') return r.fail(invalidChar(*r.p, "looking for beginning of object key string"));
    Error err;
    bool escaped = false;
    const char* e = detail::scanString(r.p, r.end, &err, &escaped);
    if (!e) return r.fail(err);
    std::string_view name(r.p + 1, static_cast<size_t>(e - r.p - 2));
    if (escaped || !isPlainAscii(name)) {
      detail::unescapeString(r.p, e, &decoded);
      name = decoded;
    }
    r.p = e;
    if (!r.next()) return r.fail(unexpectedEnd());
    if (*r.p != ':') return r.fail(invalidChar(*r.p, "after object key"));
    ++r.p;
    if (!r.next()) return r.fail(unexpectedEnd());
    const char* before = r.p;
    r.path.push_back(name);
    err = onMember(name);
    r.path.pop_back();
    if (err) return r.fail(err);
    if (r.err) return r.err;
    if (r.p == before) skip();  // the callback did not want this member
    if (r.err) return r.err;
    if (!r.next()) return r.fail(unexpectedEnd());
    if (*r.p == '}') {
      ++r.p;
      return Error();
    }
    if (*r.p != ',') return r.fail(invalidChar(*r.p, "after object key:value pair"));
    ++r.p;
    if (!r.next()) return r.fail(unexpectedEnd());
  }
}

Error Reader::readArray(const std::function<Error()>& onElement, const char* wantType) {
  Impl& r = *impl_;
  if (r.err) return r.err;
  if (!r.next() || *r.p != '[') {
    if (isNull()) return Error();
    const Kind k = peek();
    if (k != Kind::Array) return k == Kind::Null ? r.syntaxAt() : mismatch(k, wantType);
  }
  if (r.depth >= kMaxDepth) return r.fail(detail::exceededDepth());
  const DepthLevel level(&r.depth);
  ++r.p;
  if (!r.next()) return r.fail(unexpectedEnd());
  if (*r.p == ']') {
    ++r.p;
    return Error();
  }
  for (;;) {
    const char* before = r.p;
    if (Error err = onElement()) return r.fail(err);
    if (r.err) return r.err;
    if (r.p == before) skip();
    if (r.err) return r.err;
    if (!r.next()) return r.fail(unexpectedEnd());
    if (*r.p == ']') {
      ++r.p;
      return Error();
    }
    if (*r.p != ',') return r.fail(invalidChar(*r.p, "after array element"));
    ++r.p;
    if (!r.next()) return r.fail(unexpectedEnd());
  }
}

int Reader::matchField(std::string_view member, const std::vector<std::string_view>& names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == member) return static_cast<int>(i);
  for (size_t i = 0; i < names.size(); ++i)
    if (equalFoldAscii(names[i], member)) return static_cast<int>(i);
  return -1;
}

Error Reader::mismatch(Kind found, const char* wantType) const {
  impl_->failed = true;
  return detail::mismatchError(kindName(found), impl_->pathText(), wantType);
}

// One pass for the usual case: a decode that read the whole text without a
// failed read has checked all of its syntax on the way. Otherwise the full
// check runs as well, so that a syntax error anywhere still wins over a
// mismatch met earlier in the text.
Error decodeWith(std::string_view text, const std::function<Error(Reader&)>& decode) {
  Reader reader(text);
  Error err = decode(reader);
  const Reader::Impl& r = *reader.impl_;
  if (!err && !r.failed && skipSpace(r.p, r.end) == r.end) return Error();
  if (Error syntax = validate(text)) return syntax;
  return err;
}

}  // namespace vlkr::json
