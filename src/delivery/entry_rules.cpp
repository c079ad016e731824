/*
 * Decides from names and kinds alone whether an archive entry may be unpacked, and draws the repo
 * ids out of the repo file. checkEntryName judges the form of a name; the layout rules then judge
 * its place in a particular package and lean on that earlier check. The ids from repoFileIds feed
 * cacheLayout, so the repo file has to be parsed before the cache archive can be judged. An empty
 * Error means accepted.
 */
#include "delivery/entry_rules.h"

#include <algorithm>

#include "common/files.h"
#include "common/text.h"

namespace vlkr::delivery {

namespace {

constexpr std::string_view kRepoIdSuffix = "-vlkr-cache";
constexpr size_t kCacheHashDigits = 16;

Error refuse(std::string_view name, const std::string& why) {
  return Error::make(visibleText(showPath(name)) + ": " + why);
}

bool isLowerHex(std::string_view s) {
  return std::ranges::all_of(
      s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isRepoIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':';
}

}  // namespace

Error checkEntryName(std::string_view name, EntryKind kind) {
  if (name.empty()) return Error::make("an entry without a name");
  if (name.size() > kMaxEntryNameBytes)
    return refuse(name.substr(0, 64), "name longer than 65535 bytes");
  if (name.find('\0') != std::string_view::npos) return refuse(name, "name holds a NUL byte");
  if (name.front() == '/') return refuse(name, "absolute name");
  const bool folder = name.back() == '/';
  if (kind == EntryKind::Folder && !folder) return refuse(name, "folder name without a final /");
  if (kind != EntryKind::Folder && folder) return refuse(name, "file name ending in /");
  // The final slash is cut off first, so "a/b/" is walked as "a" and "b"; left in place it would
  // end in an empty component and be refused.
  std::string_view rest = folder ? name.substr(0, name.size() - 1) : name;
  size_t depth = 0;
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty()) return refuse(name, "empty name component");
    if (part == "." || part == "..")
      return refuse(name, std::string(1, '"').append(part) + "\" in the name");
    // The last component counts too, so a file directly in the top folder has depth 2.
    if (++depth > kMaxTreeDepth)
      return refuse(name, "deeper than " + std::to_string(kMaxTreeDepth) + " folders");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Links and special files are refused whatever their name; coming last, this lets a fault in the
  // name be the one reported.
  if (kind == EntryKind::Link) return refuse(name, "a link");
  if (kind == EntryKind::Special) return refuse(name, "a special file");
  return {};
}

std::string_view topFolder(std::string_view name) {
  const size_t slash = name.find('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

Error checkAirgapEntry(std::string_view name, EntryKind kind) {
  // The kind must be File as well, so a folder entry such as "airgap/" is refused.
  if (kind == EntryKind::File &&
      (name == kRepoFileEntry || name == kRepositoriesEntry || name == kCacheArchiveEntry))
    return {};
  return refuse(name, "not one of the air-gap package's three files");
}

bool isCacheFolderName(std::string_view name, const std::set<std::string>& ids) {
  // The shortest match is 18 characters: one of id, the hyphen and 16 digits. The length is tested
  // first because the index after it would wrap round on a shorter name.
  // "a-vlkr-cache-0123456789abcdef" splits into the id "a-vlkr-cache" and its hash.
  if (name.size() < kCacheHashDigits + 2 || name[name.size() - kCacheHashDigits - 1] != '-')
    return false;
  const std::string_view hash = name.substr(name.size() - kCacheHashDigits);
  const std::string id(name.substr(0, name.size() - kCacheHashDigits - 1));
  return isLowerHex(hash) && ids.count(id) == 1;
}

LayoutRule cacheLayout(const std::set<std::string>& ids) {
  // The ids are captured by copy, so the rule stays usable after the caller's set is gone.
  return [ids](std::string_view name, EntryKind) -> Error {
    const std::string_view top = topFolder(name);
    if (top.empty()) return refuse(name, "outside any cache folder");
    if (!isCacheFolderName(top, ids))
      return refuse(name, "not in a cache folder of the repo file's repositories");
    return {};
  };
}

Error checkPatchEntry(std::string_view name, EntryKind) {
  const std::string_view top = topFolder(name);
  if (top.empty()) return refuse(name, "outside any patch folder");
  if (!top.starts_with("PCH-")) return refuse(name, "not in a PCH- folder");
  return {};
}

Result<std::vector<std::string>> repoFileIds(std::string_view text) {
  // ids keeps the order of the file, while seen serves to find duplicates.
  std::vector<std::string> ids;
  std::set<std::string> seen;
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    const std::string where = "repo file line " + std::to_string(number);
    // Tested on the untrimmed line, so a tab or the carriage return of a CRLF line end is refused
    // too, even in a comment line.
    for (char c : line) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) return Error::make(where + ": a control character");
    }
    if (!isValidUtf8(line)) return Error::make(where + ": not UTF-8");
    const std::string_view trimmed = trimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;
    if (trimmed.front() == '[') {
      // A lone "[" fails here, as its last character is not "]"; the header is therefore at least
      // two long when the brackets are cut off.
      if (trimmed.back() != ']') return Error::make(where + ": a stanza header without ]");
      const std::string id(trimmed.substr(1, trimmed.size() - 2));
      // Strictly longer than the suffix, so "[-vlkr-cache]" with nothing before it is refused.
      bool allowed = id.size() > kRepoIdSuffix.size() && id.ends_with(kRepoIdSuffix);
      for (char c : id) allowed = allowed && isRepoIdChar(c);
      if (!allowed)
        return Error::make(where + ": repo id " + visibleText(id) + " is not one job 1 writes");
      if (!seen.insert(id).second) return Error::make(where + ": repo id " + id + " appears twice");
      ids.push_back(id);
      continue;
    }
    if (ids.empty()) return Error::make(where + ": a setting before the first stanza");
    if (trimmed.find('=') == std::string_view::npos)
      return Error::make(where + ": neither a stanza header nor a setting");
  }
  if (ids.empty()) return Error::make("the repo file names no repository");
  return ids;
}

}  // namespace vlkr::delivery
