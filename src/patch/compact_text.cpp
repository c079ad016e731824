#include "patch/compact_text.h"

#include <cstring>

namespace vlkr::patch {

std::string_view CompactText::view() const {
  if (!block_) return {};
  size_t size;
  std::memcpy(&size, block_.get(), sizeof size);
  return std::string_view(block_.get() + sizeof size, size);
}

void CompactText::assign(std::string_view s) {
  if (s.empty()) {
    block_.reset();
    return;
  }
  // s may lie inside the current block: copy before letting it go.
  std::unique_ptr<char[]> block(new char[sizeof(size_t) + s.size() + 1]);
  const size_t size = s.size();
  std::memcpy(block.get(), &size, sizeof size);
  std::memcpy(block.get() + sizeof size, s.data(), size);
  block[sizeof size + size] = '\0';
  block_ = std::move(block);
}

}  // namespace vlkr::patch
