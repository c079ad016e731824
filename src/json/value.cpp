// Generic values: built by a scanner handler with an explicit stack, so that
// deep nesting costs heap, not call stack.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/text.h"
#include "json/json.h"
#include "json/scanner.h"

namespace vlkr::json {

namespace detail {

namespace {

// Parses a validated number token; false when it lies beyond the range of a
// double (a number too small becomes zero, as usual for floating point).
bool parseDouble(const char* b, const char* e, double* out) {
  auto r = std::from_chars(b, e, *out);
  if (r.ec == std::errc()) return true;
  // from_chars reports underflow and overflow alike; strtod tells them apart.
  const std::string copy(b, e);
  *out = std::strtod(copy.c_str(), nullptr);
  // 1e400 comes back infinite and is refused; 1e-400 comes back as zero and passes.
  return std::isfinite(*out);
}

// next_ is the slot the coming value fills, and stack_ holds the open containers, innermost last.
// For {"a":["x","y"]}, open stacks the root, name points next_ at member a, open stacks a and adds
// its first element, scalar fills that, and separator adds the second. The raw pointers hold
// because an array grows only after its last element is finished, when stack_ has no pointer into
// its elements, and map nodes do not move.
class GenericBuilder {
 public:
  GenericBuilder(Value* root, Error* err, const std::string& path)
      : next_(root), err_(err), path_(path) {}

  bool open(char c, const char*) {
    Value* v = next_;
    stack_.push_back(v);
    if (c == '[') {
      v->kind = Kind::Array;
      // Adding the first element at once is right because the scanner calls open for non-empty
      // containers only; "[]" goes to empty().
      next_ = &v->array.emplace_back();
    } else {
      v->kind = Kind::Object;
    }
    return true;
  }
  bool close(char, const char*) {
    // next_ is now stale; a separator or a name sets it before another value can arrive.
    stack_.pop_back();
    return true;
  }
  bool empty(char c, const char*, const char*) {
    next_->kind = c == '[' ? Kind::Array : Kind::Object;
    return true;
  }
  bool separator() {
    Value* top = stack_.back();
    // In an object the name that follows the comma sets next_ instead.
    if (top->kind == Kind::Array) next_ = &top->array.emplace_back();
    return true;
  }
  bool name(const char* b, const char* e) {
    unescapeString(b, e, &key_);
    Value& v = stack_.back()->object[key_];
    // Without the reset, {"a":["x"],"a":true} would leave the old array inside a value of kind
    // Bool, since scalar sets only the field of its own kind.
    v = Value();  // a later duplicate replaces the earlier one whole
    next_ = &v;
    return true;
  }
  bool scalar(Kind k, const char* b, const char* e) {
    Value* v = next_;
    v->kind = k;
    switch (k) {
      case Kind::Bool:
        // scanLiteral has matched the whole word, so the first letter decides.
        v->boolean = *b == 't';
        break;
      case Kind::String:
        unescapeString(b, e, &v->string);
        break;
      case Kind::Number:
        if (!parseDouble(b, e, &v->number)) {
          *err_ = mismatchError(describeFound(k, b, e), path_, "float64");
          // Stops the scan. *err_ is the same Error that scanValue was given, so callers find
          // syntax and range failures in one place.
          return false;
        }
        break;
      default:
        break;
    }
    return true;
  }

 private:
  Value* next_;
  Error* err_;
  // A reference: the caller's string must live until the scan ends.
  const std::string& path_;
  std::vector<Value*> stack_;
  std::string key_;
};

// Checks every number of a value as GenericBuilder would, building nothing.
class NumberChecker {
 public:
  NumberChecker(Error* err, const std::string& path) : err_(err), path_(path) {}
  bool open(char, const char*) { return true; }
  bool close(char, const char*) { return true; }
  bool empty(char, const char*, const char*) { return true; }
  bool separator() { return true; }
  bool name(const char*, const char*) { return true; }
  bool scalar(Kind k, const char* b, const char* e) {
    double ignored;
    if (k != Kind::Number || parseDouble(b, e, &ignored)) return true;
    *err_ = mismatchError(describeFound(k, b, e), path_, "float64");
    return false;
  }

 private:
  Error* err_;
  const std::string& path_;
};

}  // namespace

const char* checkGenericAt(const char* p, const char* end, Error* err, const std::string& path,
                           int maxDepth) {
  NumberChecker h(err, path);
  return scanValue(p, end, h, err, maxDepth);
}

// On failure *out may hold a half-built tree; the caller has to discard it.
const char* parseGenericAt(const char* p, const char* end, Value* out, Error* err,
                           const std::string& path, int maxDepth) {
  *out = Value();
  GenericBuilder h(out, err, path);
  return scanValue(p, end, h, err, maxDepth);
}

}  // namespace detail

Result<Value> parseValue(std::string_view text) {
  // Checking the syntax first makes a later syntax error win over an earlier number out of range:
  // "[1e400,}" reports the '}', not the number.
  if (Error err = validate(text)) return err;
  Result<Value> r;
  detail::parseGenericAt(text.data(), text.data() + text.size(), &r.value, &r.err, "");
  if (!r.ok()) r.value = Value();
  return r;
}

Result<std::map<std::string, Value>> decodeObjectMap(std::string_view text) {
  Result<Value> v = parseValue(text);
  if (!v.ok()) return v.err;
  // A top-level null counts as an object without members.
  if (v.value.kind == Kind::Null) return std::map<std::string, Value>();
  if (v.value.kind != Kind::Object) return detail::mismatchError(kindName(v.value.kind), "", "map");
  return std::move(v.value.object);
}

// The spans point into text, which must outlive them. They are raw: a string keeps its quotes and
// escapes. With duplicate names the last one wins, as in parseValue.
Result<std::map<std::string, std::string_view>> objectMemberSpans(
    std::string_view text, const std::vector<std::string_view>& names) {
  // As parseValue: a syntax error anywhere wins over a number out of range.
  if (Error err = validate(text)) return err;
  Result<std::map<std::string, std::string_view>> spans;
  auto store = [&](const std::string& name, const char* b, const char* e) {
    // name arrives unescaped, so names must hold decoded spellings.
    if (std::find(names.begin(), names.end(), name) != names.end())
      spans.value[name] = std::string_view(b, static_cast<size_t>(e - b));
  };
  Error err;
  const std::string top;
  // Runs each number token through checkGenericAt by itself, so the message is the one parseValue
  // would give.
  auto numbersInRange = [&](Kind k, const char* b, const char* e) {
    return k != Kind::Number || detail::checkGenericAt(b, e, &err, top) != nullptr;
  };
  detail::TopLevelMembers picker(store, numbersInRange);
  // When numbersInRange stops the scan, scanErr is empty and the reason is in err, hence the
  // second test. It must precede the topKind test, or the range error would be lost.
  if (Error scanErr = detail::scanDocument(text, picker)) return scanErr;
  if (err) return err;
  if (picker.topKind != Kind::Object && picker.topKind != Kind::Null)
    return detail::mismatchError(kindName(picker.topKind), "", "map");
  return spans;
}

// Walks with an explicit stack: values may nest kMaxDepth deep.
std::string valueText(const Value& root) {
  // index counts the children already started, for both kinds of container; member is used for
  // objects only. Both point into root, which must not change during the walk.
  struct Frame {
    const Value* v;
    size_t index;
    std::map<std::string, Value>::const_iterator member;
  };
  std::string out;
  std::vector<Frame> stack;
  // Writes a scalar whole, but only the opening of a container, whose frame the loop below then
  // works off. {"b":["x","y"],"a":null} becomes map[a:<nil> b:[x y]]: members in key order,
  // strings without quotes.
  auto start = [&](const Value& v) {
    switch (v.kind) {
      case Kind::Null:
        out += "<nil>";
        break;
      case Kind::Bool:
        out += v.boolean ? "true" : "false";
        break;
      case Kind::Number:
        out += formatShortest(v.number);
        break;
      case Kind::String:
        out += v.string;
        break;
      case Kind::Array:
        out += '[';
        stack.push_back({&v, 0, {}});
        break;
      case Kind::Object:
        out += "map[";
        stack.push_back({&v, 0, v.object.begin()});
        break;
    }
  };
  start(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const bool done =
        f.v->kind == Kind::Array ? f.index == f.v->array.size() : f.member == f.v->object.end();
    if (done) {
      out += ']';
      stack.pop_back();
      continue;
    }
    // Counted before the child starts, so the current element is at index - 1 and the first child
    // gets no space.
    if (f.index++ > 0) out += ' ';
    if (f.v->kind == Kind::Array) {
      start(f.v->array[f.index - 1]);  // may grow the stack: f is not used after this
    } else {
      // The iterator moves on before start(member), which may grow the stack and leave f dangling.
      // name and member refer to the map's node, not to the frame, and stay valid.
      const auto& [name, member] = *f.member++;
      out += name;
      out += ':';
      start(member);
    }
  }
  return out;
}

}  // namespace vlkr::json
