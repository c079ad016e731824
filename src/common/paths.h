// Lexical path operations (no file-system access): join, clean, relative.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vlkr {

// Cleans a path lexically: repeated "/" collapse, "." parts drop out, ".."
// removes the part before it (dropped at the root), no trailing "/";
// the empty path becomes ".".
std::string cleanPath(std::string_view path);
// Joins the non-empty parts with "/" and cleans the result ("" when all are empty).
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
// The last element of a path ("." for "", "/" for "/").
std::string baseName(std::string_view path);
// Everything but the last element, cleaned.
std::string dirName(std::string_view path);
// target relative to base, both cleaned first; fails when one is absolute
// and the other not, or when base has ".." parts that cannot be matched.
Result<std::string> relativePath(std::string_view base, std::string_view target);

}  // namespace vlkr
