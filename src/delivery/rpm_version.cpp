/*
 * Compares versions by consuming both strings from the front in step. Each round of
 * compareVersions drops separators, settles "~" and "^", then takes one run of digits or letters
 * from each side and stops at the first difference. compareEvr applies this to the version and
 * then the release, once the epochs are equal.
 */
#include "delivery/rpm_version.h"

namespace vlkr::delivery {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAlnum(char c) {
  return isDigit(c) || isAlpha(c);
}

// The run of digits (or of letters) at the front of s, taken off s.
std::string_view takeRun(std::string_view& s, bool digits) {
  size_t n = 0;
  while (n < s.size() && (digits ? isDigit(s[n]) : isAlpha(s[n]))) ++n;
  const std::string_view run = s.substr(0, n);
  s.remove_prefix(n);
  return run;
}

// Digit strings are compared without converting them, so a long number cannot overflow. Once
// leading zeros are gone the longer one is greater, as "0010" is over "9", and equal lengths
// compare as text.
int compareNumbers(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  for (;;) {
    while (!a.empty() && !isAlnum(a.front()) && a.front() != '~' && a.front() != '^')
      a.remove_prefix(1);
    while (!b.empty() && !isAlnum(b.front()) && b.front() != '~' && b.front() != '^')
      b.remove_prefix(1);
    const bool aTilde = !a.empty() && a.front() == '~';
    const bool bTilde = !b.empty() && b.front() == '~';
    if (aTilde || bTilde) {
      // A "~" on one side only makes that side older, even against an end: 1.0~rc1 is older than
      // 1.0.
      if (!aTilde) return 1;
      if (!bTilde) return -1;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    const bool aCaret = !a.empty() && a.front() == '^';
    const bool bCaret = !b.empty() && b.front() == '^';
    if (aCaret || bCaret) {
      // 1.0^a is newer than 1.0, which has ended, but older than 1.0.1, which goes on.
      if (a.empty()) return -1;
      if (b.empty()) return 1;
      if (!aCaret) return 1;
      if (!bCaret) return -1;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    if (a.empty() || b.empty()) break;
    const bool digits = isDigit(a.front());
    const std::string_view x = takeRun(a, digits);
    const std::string_view y = takeRun(b, digits);
    // x is not empty, as a starts with a digit or letter here. An empty y means that b goes on
    // with the other kind, and digits beat letters.
    if (y.empty()) return digits ? 1 : -1;
    const int c = digits ? compareNumbers(x, y) : (x < y ? -1 : x > y ? 1 : 0);
    if (c != 0) return c;
  }
  // Separators alone make no difference, so 1.0 equals 1_0. Otherwise the side with text left is
  // newer, as 1.0.1 is over 1.0.
  if (a.empty() && b.empty()) return 0;
  return a.empty() ? -1 : 1;
}

int compareEvr(const Evr& a, const Evr& b) {
  if (a.epoch != b.epoch) return a.epoch < b.epoch ? -1 : 1;
  if (const int c = compareVersions(a.version, b.version)) return c;
  return compareVersions(a.release, b.release);
}

std::string showEvr(const Evr& evr) {
  std::string s = evr.epoch != 0 ? std::to_string(evr.epoch) + ":" : "";
  return s + evr.version + "-" + evr.release;
}

}  // namespace vlkr::delivery
