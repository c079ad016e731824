// Properties every input must keep: all entry points agree on what is
// valid; the indented layout is valid, decodes to the same value and is
// stable when laid out again; raw members decode to the members; picked
// members agree with the whole object decode; quoted strings read back; the
// reader stays inside its text even when the text was never validated;
// decodeWith's single pass judges syntax as validate.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "json/json.h"

using namespace vlkr;
using namespace vlkr::json;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_fuzz: property broken: %s\n", what);
    std::abort();
  }
}

bool sameValue(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->kind != y->kind) return false;
    switch (x->kind) {
      case Kind::Null:
        break;
      case Kind::Bool:
        if (x->boolean != y->boolean) return false;
        break;
      case Kind::Number:
        if (x->number != y->number || std::signbit(x->number) != std::signbit(y->number))
          return false;
        break;
      case Kind::String:
        if (x->string != y->string) return false;
        break;
      case Kind::Array:
        if (x->array.size() != y->array.size()) return false;
        for (size_t i = 0; i < x->array.size(); ++i) todo.push_back({&x->array[i], &y->array[i]});
        break;
      case Kind::Object: {
        if (x->object.size() != y->object.size()) return false;
        auto i = x->object.begin();
        for (auto j = y->object.begin(); j != y->object.end(); ++i, ++j) {
          if (i->first != j->first) return false;
          todo.push_back({&i->second, &j->second});
        }
        break;
      }
    }
  }
  return true;
}

// Reads any text with every reader call; only memory safety is checked here.
void walk(Reader& r, int budget) {
  if (budget <= 0) {
    r.skip();
    return;
  }
  switch (r.peek()) {
    case Kind::Object:
      (void)r.readObject([&](std::string_view name) -> Error {
        if (Reader::matchField(name, {"a", "B"}) == 0)
          (void)r.readRaw();
        else
          walk(r, budget - 1);
        return Error();
      });
      break;
    case Kind::Array:
      (void)r.readArray([&] {
        walk(r, budget - 1);
        return Error();
      });
      break;
    case Kind::String: {
      std::string s;
      (void)r.readString(&s);
      break;
    }
    case Kind::Number: {
      int64_t n;
      if (r.readInt64(&n)) {
        Value v;
        (void)r.readValue(&v);
      }
      break;
    }
    case Kind::Bool: {
      bool b;
      (void)r.readBool(&b);
      break;
    }
    case Kind::Null:
      if (!r.isNull()) r.skip();
      break;
  }
}

// A record decoder over any text. strict stops at the first error, as real
// decoders do; otherwise failed reads are ignored and reading goes on.
Error decodeAny(Reader& r, int budget, bool strict) {
  auto keep = [&](const Error& e) { return strict ? e : Error(); };
  if (budget <= 0) {
    r.skip();
    return Error();
  }
  switch (r.peek()) {
    case Kind::Object:
      return keep(r.readObject([&](std::string_view name) -> Error {
        if (Reader::matchField(name, {"a", "B"}) == 0) {
          (void)r.readRaw();
          return Error();
        }
        if (Reader::matchField(name, {"n"}) == 0) {
          int64_t n = 0;
          return keep(r.readInt64(&n));
        }
        return decodeAny(r, budget - 1, strict);
      }));
    case Kind::Array:
      return keep(r.readArray([&] { return decodeAny(r, budget - 1, strict); }));
    case Kind::String: {
      std::string s;
      return keep(r.readString(&s));
    }
    case Kind::Number: {
      Value v;
      return keep(r.readValue(&v));
    }
    case Kind::Bool: {
      bool b;
      return keep(r.readBool(&b));
    }
    case Kind::Null:
      if (!r.isNull()) return keep(r.readString(nullptr));  // not a value: a syntax error
      return Error();
  }
  return Error();
}

// objectMemberSpans against the whole decode it promises to agree with: the
// same texts fail with the same error, and each name is found exactly when
// the decoded object has it, its span holding the value that won there (the
// last of its duplicates). The names asked for are job 1's, every name the
// object has (when it decodes) and a few it may not have.
void checkPickedMembers(std::string_view text) {
  const Result<std::map<std::string, Value>> whole = decodeObjectMap(text);
  std::vector<std::string> names = {"id", "name", "content_type", "url", "label", "", "K"};
  if (whole.ok())
    for (const auto& member : whole.value) names.push_back(member.first);
  const std::vector<std::string_view> asked(names.begin(), names.end());
  const Result<std::map<std::string, std::string_view>> picked = objectMemberSpans(text, asked);
  check(picked.ok() == whole.ok() && picked.err.text() == whole.err.text(),
        "picked members fail as the whole object");
  if (!whole.ok()) return;
  for (const std::string& name : names) {
    const auto found = picked.value.find(name);
    const auto member = whole.value.find(name);
    check((found != picked.value.end()) == (member != whole.value.end()),
          "a member is picked exactly when the object has it");
    if (member == whole.value.end()) continue;
    const std::string_view span = found->second;
    check(span.data() >= text.data() && span.data() + span.size() <= text.data() + text.size(),
          "a picked span lies inside the text");
    const Result<Value> value = parseValue(span);
    check(value.ok() && sameValue(value.value, member->second),
          "a picked member holds the value that won");
  }
  for (const auto& [name, span] : picked.value)
    check(std::find(names.begin(), names.end(), name) != names.end(),
          "only asked names are picked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  {
    Reader r(text);
    walk(r, 64);
  }

  std::string quoted;
  appendQuoted(quoted, text);
  check(validate(quoted).ok(), "quoted text is valid");
  check(quoted.find_first_of("<>&") == std::string::npos, "quoted text hides markup");
  Result<Value> back = parseValue(quoted);
  check(back.ok() && back.value.kind == Kind::String, "quoted text reads back");
  if (isValidUtf8(text)) check(back.value.string == text, "valid text round-trips");

  const Error syntax = validate(text);
  // decodeWith answers as validating first and decoding after would.
  for (bool strict : {true, false}) {
    auto decode = [&](Reader& r) { return decodeAny(r, 64, strict); };
    Reader r(text);
    const Error expected = syntax ? syntax : decode(r);
    check(decodeWith(text, decode).text() == expected.text(), "decodeWith judges like validate");
  }
  checkPickedMembers(text);
  Result<Value> value = parseValue(text);
  Result<std::map<std::string, std::string_view>> raw = rawMemberMap(text);
  std::string laid = "prefix";
  const Error indentErr = appendIndented(laid, text, 1);
  if (syntax) {
    check(value.err.text() == syntax.text(), "generic decode reports the syntax error");
    check(raw.err.text() == syntax.text(), "raw member map reports the syntax error");
    check(indentErr.text() == syntax.text(), "indentation reports the syntax error");
    check(laid == "prefix", "failed indentation leaves the output alone");
    return 0;
  }

  check(indentErr.ok(), "valid text indents");
  const std::string_view body = std::string_view(laid).substr(6);
  check(validate(body).ok(), "indented text is valid");
  Result<Value> again = parseValue(body);
  check(again.ok() == value.ok(), "indented text decodes alike");
  if (value.ok()) {
    check(sameValue(value.value, again.value), "indented text holds the same value");
    Reader r(text);
    Value viaReader;
    check(r.readValue(&viaReader).ok() && sameValue(viaReader, value.value),
          "reader and generic decode agree");
  } else {
    check(again.err.text() == value.err.text(), "same number error after indentation");
  }
  std::string twice = "prefix";
  check(appendIndented(twice, body, 1).ok() && twice == laid, "layout is stable");

  if (raw.ok() && value.ok() && value.value.kind == Kind::Object) {
    check(raw.value.size() == value.value.object.size(), "raw map has every member");
    for (const auto& [name, rawText] : raw.value) {
      Result<Value> member = parseValue(rawText);
      check(member.ok() && sameValue(member.value, value.value.object.at(name)),
            "raw member decodes to the member");
    }
  }
  return 0;
}
