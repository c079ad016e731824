/*
 * Works by text alone: the folder and the texts after it are split at "/" onto one stack of
 * components. resolve() keeps the folder's own stack as a base, lets all texts act on a copy, and
 * judges only the end result against that base. The components beyond the base become the place
 * that name(), parent() and shown() read.
 */
#include "patch/below_path.h"

#include <algorithm>

#include "common/files.h"
#include "common/paths.h"

namespace vlkr::patch {

namespace {

// Applies the parts of text to the lexical path held as stack.
void applyParts(std::string_view text, bool rooted, std::vector<std::string>* stack) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string_view part = text.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With nothing left to cancel, ".." stays in an unrooted path and further ones pile up:
      // "../../x" keeps three parts, while "/../x" leaves only "x".
      if (!stack->empty() && stack->back() != "..") {
        stack->pop_back();
      } else if (!rooted) {
        stack->emplace_back(part);
      }
      continue;
    }
    stack->emplace_back(part);
  }
}

std::string showStack(const std::vector<std::string>& stack, bool rooted) {
  std::string s = rooted ? "/" : "";
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i) s += '/';
    s += stack[i];
  }
  return s.empty() ? "." : s;
}

}  // namespace

Result<BelowPath> BelowPath::resolve(std::string_view dir,
                                     std::initializer_list<std::string_view> texts) {
  BelowPath p;
  p.dir_ = cleanPath(dir);
  const bool rooted = p.dir_[0] == '/';
  std::vector<std::string> base;
  applyParts(p.dir_, rooted, &base);
  std::vector<std::string> stack = base;
  bool nul = false;
  for (std::string_view text : texts) {
    nul = nul || text.find('\0') != std::string_view::npos;
    applyParts(text, rooted, &stack);
  }
  // Length and prefix are not enough: base [".."] with text "../x" gives ["..", "..", "x"], which
  // passes both yet climbs out. Leaving and coming back passes: "../out/b" under "out" gives
  // ["out", "b"].
  const bool below =
      stack.size() > base.size() && std::equal(base.begin(), base.end(), stack.begin()) &&
      std::find(stack.begin() + static_cast<long>(base.size()), stack.end(), "..") == stack.end();
  if (nul || !below) {
    return Error::make("refusing path outside the output directory: " +
                       showPath(showStack(stack, rooted)));
  }
  p.parts_.assign(stack.begin() + static_cast<long>(base.size()), stack.end());
  // Each level of a tree costs the archive walk and the removal one open
  // folder: a tree deeper than the descriptor limit could be downloaded but
  // never packed or removed again.
  if (p.parts_.size() > kMaxDepth) {
    return Error::make("refusing path deeper than " + std::to_string(kMaxDepth) +
                       " folders: " + showPath(showStack(stack, rooted)));
  }
  return p;
}

const std::string& BelowPath::name() const {
  // Static, because the returned reference must outlive this call.
  static const std::string kNone;
  return parts_.empty() ? kNone : parts_.back();
}

BelowPath BelowPath::parent() const {
  BelowPath p;
  p.dir_ = dir_;
  if (!parts_.empty()) p.parts_.assign(parts_.begin(), parts_.end() - 1);
  return p;
}

std::string BelowPath::shown() const {
  // A "." folder is left out before parts, giving "a/b", not "./a/b".
  std::string s = dir_ == "." && !parts_.empty() ? "" : dir_;
  for (const std::string& part : parts_) {
    if (!s.empty() && s.back() != '/') s += '/';
    s += part;
  }
  return s;
}

}  // namespace vlkr::patch
