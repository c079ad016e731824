// Text helpers shared by every module: Unicode white-space trimming,
// code-point widths for column padding, byte-counted cuts, number texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vlkr {

// Removes Unicode white space at both ends (space, \t \n \v \f \r, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);
// ASCII letters lowered; every other byte kept.
std::string toLowerAscii(std::string_view s);
// Removes every trailing '/' character.
std::string_view trimTrailingSlashes(std::string_view s);

// Number of code points; a byte that is not part of a valid UTF-8 sequence counts as one.
size_t codePointCount(std::string_view s);
// s followed by spaces up to width code points; never cut.
std::string padRight(std::string_view s, size_t width);
// s when it has at most maxBytes bytes, else its first maxBytes bytes and suffix.
std::string cutBytes(std::string_view s, size_t maxBytes, std::string_view suffix);

bool isValidUtf8(std::string_view s);
// Outside text made safe to print: C0 controls (CR, LF and TAB included),
// DEL, C1 controls, bytes that are not valid UTF-8, the bidirectional
// controls and marks (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069)
// and the zero-width characters (U+200B-U+200D, U+2060, U+FEFF) become
// "\xNN" of their bytes; every other code point passes unchanged. A server,
// a catalogue or a planted file name can then never move the cursor,
// retitle or clear the terminal, reverse what follows it on the line, or
// pass for another name.
std::string visibleText(std::string_view s);
// Text handed to another program to print (the repo file's names, which
// dnf shows): only the control characters, C0 (CR, LF and TAB included),
// DEL and C1, encoded or as lone bytes, become "\xNN"; everything else,
// other bytes that are not valid UTF-8 included, is kept as it is.
std::string controlsShown(std::string_view s);
// Lower-case hexadecimal, two digits a byte (digests, fresh names).
std::string hexEncode(std::string_view bytes);
// Decodes one UTF-8 sequence at s[i]; returns its length (0 when invalid) and the code point.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t* cp);
void appendUtf8(std::string& out, uint32_t cp);

// The shortest decimal text that reads back as the same double, in the
// "%v" style: plain for decimal exponents -4..5, else d.ddde+XX.
std::string formatShortest(double v);

// Parses an optionally signed decimal integer with no white space; false on
// anything else or on overflow of int64.
bool parseInt64(std::string_view s, int64_t* out);

}  // namespace vlkr
