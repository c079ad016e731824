// The bytes of a catalogue file. A regular file is mapped read-only and
// populated in one go, which costs a fraction of copying tens of megabytes
// into the heap page by page; anything else (a pipe, an empty or special
// file) is read into memory. Errors name the operation and the path.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vlkr::patch {

class CatalogueText {
 public:
  static Result<CatalogueText> read(const std::string& path);

  CatalogueText() = default;
  CatalogueText(CatalogueText&& other) noexcept { *this = std::move(other); }
  CatalogueText& operator=(CatalogueText&& other) noexcept;
  CatalogueText(const CatalogueText&) = delete;
  CatalogueText& operator=(const CatalogueText&) = delete;
  ~CatalogueText();

  std::string_view view() const;

 private:
  void* map_ = nullptr;
  size_t mapLength_ = 0;
  std::string copy_;
};

}  // namespace vlkr::patch
