// Strict JSON: one scanner that checks a text and reports each value's kind
// and byte span, and on top of it a pull reader for typed records, the
// generic value, the raw member map and the two writers (compact records,
// indented re-layout of raw text that keeps the server's spelling).
//
// Rules shared by every decoder here:
//  - the text is exactly one JSON value with optional white space around it,
//    else a syntax error ("invalid character 'x' looking for beginning of
//    value", "unexpected end of JSON input", ...); nesting deeper than
//    kMaxDepth is a syntax error too, so hostile input cannot exhaust the stack;
//  - typed members: exact name first, then ASCII case-insensitive; unknown
//    members ignored; a later duplicate wins; null leaves scalars unchanged
//    and empties lists; int64 only from numbers without fraction/exponent in
//    range; no conversions; the first type mismatch in document order fails
//    the whole decode, naming the member path and the wanted type.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vlkr::json {

constexpr int kMaxDepth = 10000;

enum class Kind { Null, Bool, Number, String, Array, Object };
const char* kindName(Kind k);  // "null", "bool", "number", "string", "array", "object"

// Checks that text is exactly one JSON value (white space around it allowed).
Error validate(std::string_view text);

// ---------------------------------------------------------------- generic --
// Numbers as double; objects keep one entry per name (the last occurrence wins).
struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Value> array;
  std::map<std::string, Value> object;
};
// Decodes one JSON text into a generic value. A number beyond the range of a
// double is an error.
Result<Value> parseValue(std::string_view text);
// A decoded repository object: an object's members; JSON null gives an empty
// map; any other kind fails ("cannot unmarshal <kind> into ... map").
Result<std::map<std::string, Value>> decodeObjectMap(std::string_view text);
// The raw text of the named members (views into text; the last occurrence
// of a name wins) of a text that decodeObjectMap would accept; for any other
// text, its error. Nothing is built, so a large text costs nothing more.
Result<std::map<std::string, std::string_view>> objectMemberSpans(
    std::string_view text, const std::vector<std::string_view>& names);
// The "%v" text of a generic value: numbers in shortest form, strings bare,
// true/false, "<nil>" for null, arrays/objects as "[a b]" / "map[k:v]".
std::string valueText(const Value& root);

// --------------------------------------------------------- raw member map --
// The top-level object's members as raw JSON text, byte for byte: views into
// text, which must outlive the map. A later duplicate name wins; names
// compared exactly. Top-level null gives an empty map; another kind is a type
// mismatch error.
Result<std::map<std::string, std::string_view>> rawMemberMap(std::string_view text);

// ----------------------------------------------------------- typed reader --
// Pull reader for hand-written record decoders; it checks the syntax (and
// nesting depth) of everything it reads or skips. Every read*() that meets
// another kind than wanted returns a mismatch error naming the current member
// path and the wanted type; null is reported through isNull() so that callers
// apply the null rules.
class Reader {
 public:
  explicit Reader(std::string_view text);

  Kind peek();    // kind of the next value
  bool isNull();  // consumes and returns true when the next value is null
  // With a null out the string is checked and skipped, not unescaped.
  Error readString(std::string* out, const char* wantType = "string");
  Error readInt64(int64_t* out, const char* wantType = "int64");
  Error readBool(bool* out, const char* wantType = "bool");
  Error readValue(Value* out);  // generic value (any kind)
  // The exact bytes of the next value, checked as readValue would check it
  // (the same errors) without building it.
  Error readGenericRaw(std::string_view* out);
  // The elements left in the array being read, the next one included; call
  // from readArray's callback, before reading the element. Reads nothing;
  // counts up to a syntax error, which the reads themselves then report.
  size_t remainingElements();
  std::string_view readRaw();  // the exact bytes of the next value, skipped over

  // Calls onMember(name) for each member of the next object; inside, the
  // callback reads the member's value (or calls skip()). pathName is pushed
  // on the member path while the callback runs. Fails on a non-object.
  Error readObject(const std::function<Error(std::string_view name)>& onMember,
                   const char* wantType = "object");
  // Calls onElement() for each element of the next array. Fails on a non-array.
  Error readArray(const std::function<Error()>& onElement, const char* wantType = "array");
  void skip();  // skips the next value

  // Member-name matching: exact first, then ASCII case-insensitive among
  // `names`. Returns the index of the matching field or -1.
  static int matchField(std::string_view member, const std::vector<std::string_view>& names);

  // Error for a value of the wrong kind at the current path.
  Error mismatch(Kind found, const char* wantType) const;

 private:
  friend Error decodeWith(std::string_view text, const std::function<Error(Reader&)>& decode);
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Runs decode over a Reader on `text` and judges the syntax of the whole text:
// a syntax error anywhere wins over a type mismatch, and decode's error comes
// back only for a valid text. decode may run on an invalid text (its output
// is then thrown away by the caller); each callback reads at most one value.
Error decodeWith(std::string_view text, const std::function<Error(Reader&)>& decode);

// ---------------------------------------------------------------- writers --
// Appends s as a JSON string: standard escapes, plus <, >, & and U+2028/U+2029
// as \u003c-style escapes; invalid UTF-8 becomes \ufffd.
void appendQuoted(std::string& out, std::string_view s);

// Takes the text gathered so far (and clears it); its error stops the writer.
using Drain = std::function<Error(std::string& text)>;

// Lays out raw JSON text anew: two spaces a level, ": " after names, "{}"/"[]"
// for empty, no final newline, starting at `depth` levels of indentation.
// Inside strings <, >, & and U+2028/U+2029 become \u003c-style escapes; every
// other byte, escape and number spelling is kept. Fails on invalid JSON,
// leaving out as it was. With a drain, out is handed over whenever it holds
// a megabyte or more, so a large text costs no more than that; what was
// drained stays drained on failure: validate raw first.
Error appendIndented(std::string& out, std::string_view raw, int depth = 0,
                     const Drain& drain = {});

}  // namespace vlkr::json
