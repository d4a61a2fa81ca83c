// Reading and writing UTF-8 one code point at a time. Valid means RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;  // stands in for bad bytes
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;  // kRuneError where the bytes are not valid
  size_t size;    // bytes taken: 1 for a bad byte, 0 only for an empty text
  bool valid;
};

// The code point at the start of s. A bad lead byte, a truncated sequence,
// an overlong form or a surrogate takes one byte, so that a caller stepping
// by size replaces each bad byte on its own.
Decoded DecodeRune(std::string_view s);

// Appends r in UTF-8; a surrogate or a value above kMaxRune is written as
// kRuneError.
void AppendRune(std::string& out, char32_t r);

// s with every byte that is not part of valid UTF-8 replaced by U+FFFD on
// its own (so "\xE2\x82" gives two). When origin is given it receives, for
// each byte of the result, the index in s it came from, followed by
// s.size() for the end.
std::string ReplaceInvalid(std::string_view s, std::vector<size_t>* origin = nullptr);

}  // namespace quindle::utf8
