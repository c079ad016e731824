// A place below a folder, held as the path components that the system calls
// will be given. A place with components is made only by resolve(), which
// judges them once: each is non-empty, not "." or "..", holds no "/" and no NUL byte,
// and together they name something strictly below the folder. A name with a
// NUL byte is refused outright, since the kernel would read it only up to
// that byte ("..<NUL>x" would be "..").
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/files.h"

namespace vlkr::patch {

class BelowPath {
 public:
  // The most components a place may have.
  static constexpr size_t kMaxDepth = kMaxTreeDepth;  // what the archive walk takes

  // No place: no components (the base folder itself), which nothing creates.
  BelowPath() = default;

  // texts joined below dir with "/" and cleaned lexically as one path: empty
  // and "." parts drop out, ".." removes the part before it (dropped at the
  // root). Accepted only when the result lies strictly below the cleaned dir,
  // is at most kMaxDepth components deep and no text holds a NUL byte; otherwise the error names
  // the refused path (NUL bytes shown as "\x00").
  static Result<BelowPath> resolve(std::string_view dir,
                                   std::initializer_list<std::string_view> texts);

  const std::vector<std::string>& parts() const { return parts_; }
  // Whether this path is other or lies below it.
  bool startsWith(const BelowPath& other) const {
    return other.parts_.size() <= parts_.size() &&
           std::equal(other.parts_.begin(), other.parts_.end(), parts_.begin());
  }
  // The last component ("" for no place).
  const std::string& name() const;
  // The place of the folder that holds this one (the base folder itself for
  // a single component or none).
  BelowPath parent() const;
  // The full path, for messages.
  std::string shown() const;

 private:
  std::string dir_;  // cleaned
  std::vector<std::string> parts_;
};

}  // namespace vlkr::patch
