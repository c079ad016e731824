// What a ZipWriter tells about its work as it goes, for a caller that shows
// progress (given to the ZipWriter when it is made).
#pragma once

#include <cstdint>
#include <string_view>

namespace vlkr {

class ZipProgress {
 public:
  virtual ~ZipProgress() = default;
  // A file entry of this name begins (the one before it is complete).
  virtual void entry(std::string_view name) = 0;
  // n more bytes of the open file entry were handed in.
  virtual void bytes(uint64_t n) = 0;
};

}  // namespace vlkr
