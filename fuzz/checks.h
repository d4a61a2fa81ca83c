// Properties that more than one fuzzer checks.
#pragma once

#include <string_view>

namespace quindle::fuzz {

// An error text in the usual form: not empty, and not starting with a
// capitalised word ("EOF" and other abbreviations may lead).
inline bool UsualErrorText(std::string_view message) {
  auto upper = [](char c) { return 'A' <= c && c <= 'Z'; };
  auto lower = [](char c) { return 'a' <= c && c <= 'z'; };
  if (message.empty()) return false;
  return !(upper(message[0]) && message.size() > 1 && lower(message[1]));
}

}  // namespace quindle::fuzz
