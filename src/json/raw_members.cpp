// The top-level object's members as raw text, found in one scan.
#include "json/json.h"
#include "json/scanner.h"

namespace vlkr::json {

namespace {

class RawMemberCollector {
 public:
  explicit RawMemberCollector(std::map<std::string, std::string>* members) : members_(members) {}

  Kind topKind = Kind::Null;

  bool open(char c, const char* at) {
    if (depth_ == 0) topKind = c == '{' ? Kind::Object : Kind::Array;
    if (depth_ == 1) valueBegin_ = at;
    ++depth_;
    return true;
  }
  bool close(char, const char* at) {
    if (--depth_ == 1) store(valueBegin_, at + 1);
    return true;
  }
  bool empty(char c, const char* b, const char* e) {
    if (depth_ == 0) topKind = c == '{' ? Kind::Object : Kind::Array;
    if (depth_ == 1) store(b, e);
    return true;
  }
  bool separator() { return true; }
  bool name(const char* b, const char* e) {
    if (depth_ == 1) detail::unescapeString(b, e, &name_);
    return true;
  }
  bool scalar(Kind k, const char* b, const char* e) {
    if (depth_ == 0) topKind = k;
    if (depth_ == 1) store(b, e);
    return true;
  }

 private:
  void store(const char* b, const char* e) {
    if (topKind == Kind::Object) (*members_)[name_].assign(b, e);
  }

  std::map<std::string, std::string>* members_;
  int depth_ = 0;
  const char* valueBegin_ = nullptr;
  std::string name_;
};

}  // namespace

Result<std::map<std::string, std::string>> rawMemberMap(std::string_view text) {
  Result<std::map<std::string, std::string>> r;
  RawMemberCollector h(&r.value);
  // The syntax of the whole text is judged before the kind of its value.
  if (Error err = detail::scanDocument(text, h)) return err;
  if (h.topKind != Kind::Object && h.topKind != Kind::Null)
    return detail::mismatchError(kindName(h.topKind), "", "map");
  return r;
}

}  // namespace vlkr::json
