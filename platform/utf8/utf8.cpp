/*
 * Decodes and encodes single UTF-8 code points, and on top of them builds a pass that replaces
 * each invalid byte with U+FFFD. DecodeRune checks the lead byte, the continuation bytes and the
 * range of the result. AppendRune writes the shortest form. ReplaceInvalid steps through its input
 * by each decode's size and copies valid sequences as they are, optionally recording the input
 * index behind every output byte.
 */
#include "platform/utf8/utf8.h"

namespace quindle::utf8 {

namespace {

bool isSurrogate(char32_t r) { return r >= 0xD800 && r <= 0xDFFF; }

}  // namespace

Decoded DecodeRune(std::string_view s) {
  constexpr Decoded kBad{kRuneError, 1, false};
  if (s.empty()) return {kRuneError, 0, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t n;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 are not accepted: their payload is at most (0x1F<<6)|0x3F = 0x7F, which would
  // only be an overlong form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (s.size() < n) return kBad;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kBad;
    r = (r << 6) | (b & 0x3F);
  }
  // A worked case of an overlong form: "\xe0\x9f\xbf" builds r = 0x7FF, which is below min 0x800
  // and so is rejected.
  if (r < min || r > kMaxRune || isSurrogate(r)) return kBad;
  return {r, n, true};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || isSurrogate(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // For 0x7FF: 0xC0|0x1F = 0xDF and 0x80|0x3F = 0xBF.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string ReplaceInvalid(std::string_view s, std::vector<size_t>* origin) {
  std::string out;
  out.reserve(s.size());
  if (origin) origin->clear();
  for (size_t i = 0; i < s.size();) {
    const Decoded d = DecodeRune(s.substr(i));
    const size_t before = out.size();
    if (d.valid) {
      out.append(s.substr(i, d.size));
    } else {
      AppendRune(out, kRuneError);
    }
    if (origin) {
      // For "a\xff", origin is {0,1,1,1,2}: the three replacement bytes all point at the bad byte,
      // and the end is pushed last.
      for (size_t k = 0; k < out.size() - before; ++k) origin->push_back(d.valid ? i + k : i);
    }
    // d.size is at least 1 here because s.substr(i) is not empty, so the loop always advances.
    i += d.size;
  }
  if (origin) origin->push_back(s.size());
  return out;
}

}  // namespace quindle::utf8
