// The pull reader. It checks the syntax of what it reads itself, so that a
// text that was not validated first gives errors, never reads past its end.
#include <cstring>

#include "common/text.h"
#include "json/json.h"
#include "json/scanner.h"

namespace vlkr::json {

using detail::invalidChar;
using detail::skipSpace;
using detail::unexpectedEnd;

static bool isPlainAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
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
    p = skipSpace(p, end);
    return p < end;
  }
  Error syntaxAt() const {
    return p < end ? invalidChar(*p, "looking for beginning of value") : unexpectedEnd();
  }
};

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
  if (isNull()) return Error();
  const Kind k = peek();
  if (k != Kind::String) return k == Kind::Null ? r.syntaxAt() : mismatch(k, wantType);
  Error err;
  bool escaped = false;
  const char* e = detail::scanString(r.p, r.end, &err, &escaped);
  if (!e) return err;
  detail::unescapeString(r.p, e, out);
  r.p = e;
  return Error();
}

Error Reader::readInt64(int64_t* out, const char* wantType) {
  Impl& r = *impl_;
  if (r.err) return r.err;
  if (isNull()) return Error();
  const Kind k = peek();
  if (k != Kind::Number) return k == Kind::Null ? r.syntaxAt() : mismatch(k, wantType);
  Error err;
  const char* e = detail::scanNumber(r.p, r.end, &err);
  if (!e) return err;
  const std::string_view lit(r.p, static_cast<size_t>(e - r.p));
  int64_t v;
  if (lit.find_first_of(".eE") != std::string_view::npos || !parseInt64(lit, &v))
    return detail::mismatchError(detail::describeFound(k, r.p, e), r.pathText(), wantType);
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
  if (!e) return err;
  *out = *r.p == 't';
  r.p = e;
  return Error();
}

Error Reader::readValue(Value* out) {
  Impl& r = *impl_;
  if (r.err) return r.err;
  Error err;
  const char* e = detail::parseGenericAt(r.p, r.end, out, &err, r.pathText());
  if (!e) return err;
  r.p = e;
  return Error();
}

std::string_view Reader::readRaw() {
  Impl& r = *impl_;
  if (r.err) return {};
  r.next();
  const char* begin = r.p;
  detail::NoHandler h;
  const char* e = detail::scanValue(r.p, r.end, h, &r.err);
  if (!e) {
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
  if (isNull()) return Error();
  const Kind k = peek();
  if (k != Kind::Object) return k == Kind::Null ? r.syntaxAt() : mismatch(k, wantType);
  ++r.p;
  if (!r.next()) return unexpectedEnd();
  if (*r.p == '}') {
    ++r.p;
    return Error();
  }
  std::string decoded;
  for (;;) {
    if (*r.p != '"') return invalidChar(*r.p, "looking for beginning of object key string");
    Error err;
    bool escaped = false;
    const char* e = detail::scanString(r.p, r.end, &err, &escaped);
    if (!e) return err;
    std::string_view name(r.p + 1, static_cast<size_t>(e - r.p - 2));
    if (escaped || !isPlainAscii(name)) {
      detail::unescapeString(r.p, e, &decoded);
      name = decoded;
    }
    r.p = e;
    if (!r.next()) return unexpectedEnd();
    if (*r.p != ':') return invalidChar(*r.p, "after object key");
    ++r.p;
    if (!r.next()) return unexpectedEnd();
    const char* before = r.p;
    r.path.push_back(name);
    err = onMember(name);
    r.path.pop_back();
    if (err) return err;
    if (r.err) return r.err;
    if (r.p == before) skip();  // the callback did not want this member
    if (r.err) return r.err;
    if (!r.next()) return unexpectedEnd();
    if (*r.p == '}') {
      ++r.p;
      return Error();
    }
    if (*r.p != ',') return invalidChar(*r.p, "after object key:value pair");
    ++r.p;
    if (!r.next()) return unexpectedEnd();
  }
}

Error Reader::readArray(const std::function<Error()>& onElement, const char* wantType) {
  Impl& r = *impl_;
  if (r.err) return r.err;
  if (isNull()) return Error();
  const Kind k = peek();
  if (k != Kind::Array) return k == Kind::Null ? r.syntaxAt() : mismatch(k, wantType);
  ++r.p;
  if (!r.next()) return unexpectedEnd();
  if (*r.p == ']') {
    ++r.p;
    return Error();
  }
  for (;;) {
    const char* before = r.p;
    if (Error err = onElement()) return err;
    if (r.err) return r.err;
    if (r.p == before) skip();
    if (r.err) return r.err;
    if (!r.next()) return unexpectedEnd();
    if (*r.p == ']') {
      ++r.p;
      return Error();
    }
    if (*r.p != ',') return invalidChar(*r.p, "after array element");
    ++r.p;
    if (!r.next()) return unexpectedEnd();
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
  return detail::mismatchError(kindName(found), impl_->pathText(), wantType);
}

Error decodeWith(std::string_view text, const std::function<Error(Reader&)>& decode) {
  if (Error err = validate(text)) return err;
  Reader reader(text);
  return decode(reader);
}

}  // namespace vlkr::json
