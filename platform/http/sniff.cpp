// MIME type sniffing, WHATWG MIME Sniffing Standard, sections 5 to 7, applied
// to response bodies that name no Content-Type.
#include <array>
#include <cstdint>

#include "platform/http/http.h"

namespace quindle::httpmsg {

namespace {

// Only this many leading bytes are examined; longer data is cut before any check.
constexpr size_t kSniffLen = 512;

// These are the only bytes skipped before the markup checks and the final text check.
bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// A signature that must appear at the very start of the data.
struct Exact {
  std::string_view sig;
  std::string_view type;
};

// Each data byte is ANDed with the mask byte at the same index before it is compared with the
// pattern, so a zero mask byte accepts any value there.
struct Masked {
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
  bool skipWS = false;
};

bool hasPrefix(std::string_view data, std::string_view sig) { return data.substr(0, sig.size()) == sig; }

// Data shorter than the pattern never matches. The mask must be at least as long as the pattern,
// since it is indexed alongside it.
bool maskedMatch(std::string_view data, const Masked& m) {
  if (data.size() < m.pattern.size()) return false;
  for (size_t i = 0; i < m.pattern.size(); ++i) {
    if ((data[i] & m.mask[i]) != m.pattern[i]) return false;
  }
  return true;
}

// An HTML tag name, in any case, followed by a space or ">".
bool htmlMatch(std::string_view data, std::string_view tag) {
  // One byte beyond the tag is required for the terminator check.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(tag[i]);
    unsigned char got = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 upper-cases an ASCII letter. It is applied only where the tag has a
    // letter, so "<html>" matches "<HTML" while "<" and "!" must match exactly.
    if ('A' <= want && want <= 'Z') got &= 0xDF;
    if (want != got) return false;
  }
  // The terminator keeps short tags from matching longer ones: "<br>" matches "<BR" but not "<B".
  char tt = data[tag.size()];
  return tt == ' ' || tt == '>';
}

// Section 6.2.1: an "ftyp" box naming an "mp4" brand.
bool mp4Match(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  // The first four bytes form a big-endian box size, which must fit within the data and be a
  // multiple of 4.
  uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands sit in 4-byte slots from offset 8 up to the end of the box; with a size of 24, the
  // slots at 8, 16 and 20 are tested.
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Section 7.1, step 4 onwards: no binary data bytes means text.
bool textMatch(std::string_view data) {
  for (char ch : data) {
    unsigned char b = static_cast<unsigned char>(ch);
    // Tab, LF, form feed, CR and 0x1B pass, as does every byte from 0x20 up, including those above
    // 0x7F.
    if (b <= 0x08 || b == 0x0B || (0x0E <= b && b <= 0x1A) || (0x1C <= b && b <= 0x1F)) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// Tags are written in upper case because htmlMatch folds data bytes only where the tag holds an
// upper-case letter.
constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  // Leading whitespace is skipped only for the markup checks and the final text check; binary
  // signatures are tested on the untrimmed data.
  data = data.substr(0, kSniffLen);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  std::string_view trimmed = data.substr(firstNonWS);

  // Checks run in a fixed order and the first match wins, so markup is detected before any binary
  // signature.
  for (auto tag : kHtmlTags) {
    if (htmlMatch(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (hasPrefix(trimmed, "<?xml")) return "text/xml; charset=utf-8";

  static constexpr Exact kDocuments[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
  };
  for (const auto& e : kDocuments) {
    if (hasPrefix(data, e.sig)) return e.type;
  }

  static constexpr Masked kBoms[] = {
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
  };
  for (const auto& m : kBoms) {
    if (maskedMatch(data, m)) return m.type;
  }

  static constexpr Exact kImages[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
  };
  for (const auto& e : kImages) {
    if (hasPrefix(data, e.sig)) return e.type;
  }
  // The zero mask bytes let bytes 4 to 7 take any value, so only the surrounding tags are
  // compared.
  if (maskedMatch(data, {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
                         "image/webp"})) {
    return "image/webp";
  }
  if (hasPrefix(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (hasPrefix(data, "\xFF\xD8\xFF")) return "image/jpeg";

  static constexpr Masked kAudioVideo[] = {
      {"\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00"
       "AVI "sv,
       "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00"
       "WAVE"sv,
       "audio/wave"},
  };
  for (const auto& m : kAudioVideo) {
    if (maskedMatch(data, m)) return m.type;
  }
  if (mp4Match(data)) return "video/mp4";
  if (hasPrefix(data, "\x1A\x45\xDF\xA3")) return "video/webm";

  // 34 bytes of anything, then "LP".
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  static constexpr Exact kOthers[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& e : kOthers) {
    if (hasPrefix(data, e.sig)) return e.type;
  }
  // Empty or all-whitespace data passes this check, so it is reported as plain text.
  if (textMatch(trimmed)) return "text/plain; charset=utf-8";
  // Anything with a binary byte and no known signature falls back to the generic binary type.
  return "application/octet-stream";
}

}  // namespace quindle::httpmsg
