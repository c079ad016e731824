/*
 * Works on path text alone: a path is split at its slashes into views of the caller's string,
 * reduced part by part and put together again. The other functions lean on cleanPath for one
 * normal form, which lets relativePath compare two paths part by part. As links are not looked up,
 * "a/../b" becomes "b" even where a is a link.
 */
#include "common/paths.h"

#include <vector>

namespace vlkr {

namespace {

std::vector<std::string_view> splitParts(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    if (j > i) parts.push_back(p.substr(i, j - i));
    i = j;
  }
  return parts;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  for (std::string_view part : splitParts(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." that was kept must not be cancelled by the next one: "../../a" stays as it is,
      // while "a/../../b" becomes "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string s = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) s += '/';
    s += out[i];
  }
  if (s.empty()) s += '.';
  return s;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinPath(joinPath(a, b), c);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/a" gives "/"; without it the empty rest would clean to
  // ".".
  return cleanPath(path.substr(0, slash + 1));
}

Result<std::string> relativePath(std::string_view basePath, std::string_view targetPath) {
  const std::string base = cleanPath(basePath);
  const std::string target = cleanPath(targetPath);
  if (base == target) return std::string(".");
  const bool baseRooted = base[0] == '/';
  if (baseRooted != (target[0] == '/'))
    return Error::make("Rel: can't make " + target + " relative to " + base);
  // "." is split as an empty path, or it would count as a folder to climb out of: from "." to "a"
  // is "a", not "../a".
  auto b = splitParts(base == "." ? std::string_view() : std::string_view(base));
  auto t = splitParts(target == "." ? std::string_view() : std::string_view(target));
  size_t i = 0;
  while (i < b.size() && i < t.size() && b[i] == t[i]) ++i;
  // Each unmatched part of base costs one "..", so "a/b" to "a/c" gives "../c". An unmatched ".."
  // cannot be undone that way, since the name of the folder it left is not in the text: "../a" to
  // "b" fails.
  for (size_t k = i; k < b.size(); ++k)
    if (b[k] == "..") return Error::make("Rel: can't make " + target + " relative to " + base);
  std::string out;
  for (size_t k = i; k < b.size(); ++k) out += out.empty() ? ".." : "/..";
  for (size_t k = i; k < t.size(); ++k) {
    if (!out.empty()) out += '/';
    out += t[k];
  }
  return out.empty() ? std::string(".") : out;
}

}  // namespace vlkr
