// The top-level object's members as raw text, found in one scan.
#include "json/json.h"
#include "json/scanner.h"

namespace vlkr::json {

Result<std::map<std::string, std::string_view>> rawMemberMap(std::string_view text) {
  Result<std::map<std::string, std::string_view>> r;
  auto store = [&r](const std::string& name, const char* b, const char* e) {
    r.value[name] = std::string_view(b, static_cast<size_t>(e - b));
  };
  auto everyScalar = [](Kind, const char*, const char*) { return true; };
  detail::TopLevelMembers h(store, everyScalar);
  // The syntax of the whole text is judged before the kind of its value.
  if (Error err = detail::scanDocument(text, h)) return err;
  if (h.topKind != Kind::Object && h.topKind != Kind::Null)
    return detail::mismatchError(kindName(h.topKind), "", "map");
  return r;
}

}  // namespace vlkr::json
