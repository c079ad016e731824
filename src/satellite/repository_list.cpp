#include "satellite/repository_list.h"

#include <algorithm>
#include <cstring>

namespace vlkr::satellite {

namespace {

// Blocks grow from small (a short listing stays small) to large enough that
// their count stays small; their unused tails are never written, so they
// take address space, not memory.
constexpr size_t kFirstBlockBytes = 4 << 10;
constexpr size_t kBlockBytes = 1 << 20;

size_t prefixSize(uint64_t n) {
  size_t size = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++size;
  }
  return size;
}

char* putPrefix(char* p, uint64_t n) {
  while (n >= 0x80) {
    *p++ = static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  *p++ = static_cast<char>(n);
  return p;
}

const char* getPrefix(const char* p, uint64_t* n) {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*p++);
    value |= uint64_t{byte & 0x7fu} << shift;
    if (byte < 0x80) break;
  }
  *n = value;
  return p;
}

}  // namespace

void RepositoryList::append(std::string_view element) {
  const size_t need = prefixSize(element.size()) + element.size();
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < need) {
    Block b;
    const size_t next =
        blocks_.empty() ? kFirstBlockBytes : std::min(2 * blocks_.back().capacity, kBlockBytes);
    b.capacity = std::max(need, next);
    b.data.reset(new char[b.capacity]);
    blocks_.push_back(std::move(b));
  }
  Block& b = blocks_.back();
  char* p = putPrefix(b.data.get() + b.used, element.size());
  if (!element.empty()) std::memcpy(p, element.data(), element.size());
  b.used += need;
  ++count_;
  bytes_ += element.size();
}

RepositoryList::Mark RepositoryList::mark() const {
  return {count_, blocks_.size(), blocks_.empty() ? 0 : blocks_.back().used, bytes_};
}

void RepositoryList::truncate(const Mark& m) {
  blocks_.resize(m.blocks);
  if (!blocks_.empty()) blocks_.back().used = m.used;
  count_ = m.count;
  bytes_ = m.bytes;
}

RepositoryList::const_iterator::const_iterator(const RepositoryList* list, size_t index)
    : list_(list), index_(index) {
  if (index_ < list_->count_) load();
}

// Reads the element at (block_, offset_), moving to the next block when this
// one has no more.
void RepositoryList::const_iterator::load() {
  while (offset_ >= list_->blocks_[block_].used) {
    ++block_;
    offset_ = 0;
  }
  const char* base = list_->blocks_[block_].data.get();
  uint64_t size = 0;
  const char* p = getPrefix(base + offset_, &size);
  current_ = std::string_view(p, size);
  offset_ = static_cast<size_t>(p - base) + size;
}

RepositoryList::const_iterator& RepositoryList::const_iterator::operator++() {
  if (++index_ < list_->count_) load();
  return *this;
}

}  // namespace vlkr::satellite
