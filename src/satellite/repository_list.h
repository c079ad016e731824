// The raw repository elements of a listing, held compactly: each element's
// bytes follow a short length prefix in large blocks, so that an element costs
// its own size plus one to four bytes, whatever its shape. A list of strings
// would cost a string object per element (32 bytes for an element "0") and
// copy everything at each growth. Elements are read in order, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

namespace vlkr::satellite {

class RepositoryList {
 public:
  // Where the list stood, for truncate().
  struct Mark {
    size_t count = 0;
    size_t blocks = 0;
    size_t used = 0;
    uint64_t bytes = 0;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return current_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& o) const { return index_ == o.index_; }

   private:
    friend class RepositoryList;
    const_iterator(const RepositoryList* list, size_t index);
    void load();

    const RepositoryList* list_ = nullptr;
    size_t index_ = 0;
    size_t block_ = 0;
    size_t offset_ = 0;
    std::string_view current_;
  };

  void append(std::string_view element);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The raw element bytes in all, length prefixes not counted.
  uint64_t bytes() const { return bytes_; }

  Mark mark() const;
  // Drops every element appended after m was taken.
  void truncate(const Mark& m);

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, count_); }

 private:
  struct Block {
    std::unique_ptr<char[]> data;  // not zeroed: untouched room stays out of memory
    size_t used = 0;
    size_t capacity = 0;
  };
  std::vector<Block> blocks_;
  size_t count_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace vlkr::satellite
