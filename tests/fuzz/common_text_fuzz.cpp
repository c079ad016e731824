// Outside text reaches the console through visibleText and a child program
// (dnf) through controlsShown: whatever the bytes, what comes out must hold no
// code point that moves the cursor, drives the terminal, reverses the line or
// hides itself, and text with none of those must come out unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"

namespace {

bool isControl(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

bool isInvisible(uint32_t cp) {
  return cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         cp == 0x2060 || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

// Whether s has a code point that hide() names, or a byte that is not valid
// UTF-8 and for which hideInvalid() says so.
template <class Hide, class HideInvalid>
bool holds(std::string_view s, Hide hide, HideInvalid hideInvalid) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = vlkr::decodeUtf8(s, i, &cp);
    if (n == 0) {
      if (hideInvalid(static_cast<unsigned char>(s[i]))) return true;
      i += 1;
      continue;
    }
    if (hide(cp)) return true;
    i += n;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto shownHides = [](uint32_t cp) { return isControl(cp) || isInvisible(cp); };
  const auto anyInvalid = [](unsigned char) { return true; };
  const std::string shown = vlkr::visibleText(in);
  if (!vlkr::isValidUtf8(shown) || holds(shown, shownHides, anyInvalid)) std::abort();
  if (!holds(in, shownHides, anyInvalid) && shown != in) std::abort();

  const auto loneC1 = [](unsigned char b) { return b >= 0x80 && b <= 0x9F; };
  const std::string handed = vlkr::controlsShown(in);
  if (holds(handed, isControl, loneC1)) std::abort();
  if (!holds(in, isControl, loneC1) && handed != in) std::abort();
  return 0;
}
