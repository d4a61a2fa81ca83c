/*
 * Lookups and replacements on the header map. The std::less<> comparator lets string_view keys
 * search it without building a std::string.
 */
#include "common/plugin/protocol/headers.h"

namespace quindle::protocol {

std::string Headers::GetKeyValue(std::string_view key) const {
  auto it = map_.find(key);
  // A name whose list is empty answers like an absent name.
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Headers::GetKeyValues(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return {};
  return it->second;
}

void Headers::SetKeyValue(std::string_view key, std::string value) {
  std::vector<std::string> values;
  values.push_back(std::move(value));
  // A single value is stored as a one-element list, so it replaces any earlier values.
  SetKeyValues(key, std::move(values));
}

void Headers::SetKeyValues(std::string_view key, std::vector<std::string> values) {
  // The key is copied into a std::string only when a new entry is made.
  auto it = map_.find(key);
  if (it == map_.end()) {
    map_.emplace(std::string(key), std::move(values));
  } else {
    it->second = std::move(values);
  }
}

}  // namespace quindle::protocol
