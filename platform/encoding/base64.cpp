/*
 * Converts bytes to standard padded base64 and back. Encoding packs every three bytes into a
 * 24-bit value, splits it into four 6-bit alphabet indices, and pads a one- or two-byte tail with
 * "=". Decoding maps each character through a 256-entry table built at compile time from the same
 * alphabet. It gathers groups of four, skipping line breaks, and on any error reports the offset
 * of the bad input.
 */
#include "platform/encoding/base64.h"

#include <array>

namespace quindle::encoding {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Marks bytes outside the alphabet. Real indices run from 0 to 63, so this value never collides
// with one.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> makeDecodeMap() {
  std::array<uint8_t, 256> map{};
  map.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) map[static_cast<unsigned char>(kAlphabet[i])] = i;
  return map;
}
constexpr std::array<uint8_t, 256> kDecodeMap = makeDecodeMap();

std::unexpected<Error> corrupt(size_t offset) {
  return Fail("illegal base64 data at input byte " + std::to_string(offset));
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Room for four characters per started triple. For example, 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out.push_back(kAlphabet[v >> 18 & 0x3F]);
    out.push_back(kAlphabet[v >> 12 & 0x3F]);
    out.push_back(kAlphabet[v >> 6 & 0x3F]);
    out.push_back(kAlphabet[v & 0x3F]);
  }
  // One or two bytes may remain. One byte gives two characters and "==" ("f" becomes "Zg=="); two
  // bytes give three characters and "=".
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
  if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
  out.push_back(kAlphabet[v >> 18 & 0x3F]);
  out.push_back(kAlphabet[v >> 12 & 0x3F]);
  out.push_back(rest == 2 ? kAlphabet[v >> 6 & 0x3F] : '=');
  out.push_back('=');
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  // Only a size hint: each group of four characters yields at most three bytes.
  out.reserve(text.size() / 4 * 3);
  size_t si = 0;
  while (true) {
    // One group of four characters; line breaks do not count.
    uint8_t group[4] = {};
    size_t have = 0;
    bool padded = false;
    while (have < 4) {
      if (si == text.size()) {
        // Text that ends between groups is complete, so empty or line-break-only input decodes to
        // an empty string.
        if (have == 0) return out;
        // The offset is where the unfinished group began, so "Zm9vY" fails at 4.
        return corrupt(si - have);  // an incomplete group
      }
      const char in = text[si++];
      const uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        group[have++] = v;
        continue;
      }
      if (isLineBreak(in)) continue;
      // "=" is accepted only after two or three data characters. "Z===" fails at 1, and a leading
      // "=" fails at 0.
      if (in != '=' || have < 2) return corrupt(si - 1);
      if (have == 2) {
        // A second "=" must follow, line breaks aside.
        while (si < text.size() && isLineBreak(text[si])) ++si;
        // "Zg=" fails at 3, the end of the text, because the second "=" is missing.
        if (si == text.size()) return corrupt(text.size());
        if (text[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < text.size() && isLineBreak(text[si])) ++si;
      // Only line breaks may follow padding. "Zm8=\nx" fails at 5, the offset of "x".
      if (si < text.size()) return corrupt(si);  // text after the padding
      padded = true;
      break;
    }
    // Unfilled positions stay zero, so a padded group of two characters yields only the top byte,
    // and one of three yields two bytes.
    const uint32_t v = static_cast<uint32_t>(group[0]) << 18 | static_cast<uint32_t>(group[1]) << 12 |
                       static_cast<uint32_t>(group[2]) << 6 | group[3];
    out.push_back(static_cast<char>(v >> 16));
    if (have >= 3) out.push_back(static_cast<char>(v >> 8 & 0xFF));
    if (have == 4) out.push_back(static_cast<char>(v & 0xFF));
    if (padded) return out;
  }
}

}  // namespace quindle::encoding
