// A text held in one pointer: nothing allocated when empty, else one block
// holding the length, the bytes and a closing NUL. Catalogue records use it
// where a catalogue may hold millions of mostly empty entries, for which a
// std::string (32 bytes each) would cost ten times the file. It converts to
// std::string_view and std::string and joins with "+", so callers read it as
// they would a std::string.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace vlkr::patch {

class CompactText {
 public:
  CompactText() = default;
  CompactText(std::string_view s) { assign(s); }  // NOLINT: converts like std::string
  CompactText(const std::string& s) : CompactText(std::string_view(s)) {}  // NOLINT
  CompactText(const char* s) : CompactText(std::string_view(s)) {}         // NOLINT
  CompactText(const CompactText& o) : CompactText(o.view()) {}
  CompactText(CompactText&&) noexcept = default;
  CompactText& operator=(const CompactText& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  CompactText& operator=(CompactText&&) noexcept = default;
  CompactText& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  CompactText& operator=(const std::string& s) { return *this = std::string_view(s); }
  CompactText& operator=(const char* s) { return *this = std::string_view(s); }

  std::string_view view() const;
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }  // NOLINT
  operator std::string() const { return str(); }        // NOLINT

  bool empty() const { return !block_; }
  size_t size() const { return view().size(); }
  const char* data() const { return c_str(); }
  const char* c_str() const { return block_ ? block_.get() + sizeof(size_t) : ""; }
  void clear() { block_.reset(); }

  friend bool operator==(const CompactText& a, const CompactText& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const CompactText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const CompactText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const CompactText& a, const char* b) { return a.view() == b; }
  friend std::string operator+(std::string a, const CompactText& b) { return a.append(b.view()); }
  friend std::string operator+(const char* a, const CompactText& b) {
    return std::string(a).append(b.view());
  }
  friend std::string operator+(const CompactText& a, std::string_view b) {
    return a.str().append(b);
  }
  friend std::string operator+(const CompactText& a, const char* b) { return a.str().append(b); }
  friend std::ostream& operator<<(std::ostream& os, const CompactText& t) { return os << t.view(); }

 private:
  void assign(std::string_view s);

  std::unique_ptr<char[]> block_;  // size_t length, the bytes, NUL
};

}  // namespace vlkr::patch
