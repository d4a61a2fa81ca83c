// Header names and the header map of plug-in messages.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::protocol {

using HeaderKey = std::string;

// Every header name the system reads or writes.
inline constexpr std::string_view kHeaderRequestId = "X-Request-Id";
inline constexpr std::string_view kHeaderTaskInput = "Halcyra-Plugin-Task-Input";
inline constexpr std::string_view kHeaderContentType = "Content-Type";
inline constexpr std::string_view kHeaderBrokerPath = "Halcyra-Plugin-Broker-Path";
inline constexpr std::string_view kHeaderPersistData = "Halcyra-Plugin-Persist-Data";
inline constexpr std::string_view kHeaderErrorCode = "Halcyra-Plugin-Error-Code";

// Header name to its values, in arrival order. Names are compared byte for
// byte: the map folds no case (request headers arrive in canonical form).
class Headers {
 public:
  using Map = std::map<HeaderKey, std::vector<std::string>, std::less<>>;

  // First value under key; empty when absent or when its list is empty.
  std::string GetKeyValue(std::string_view key) const;
  // The whole list; empty when absent.
  std::vector<std::string> GetKeyValues(std::string_view key) const;
  // Replaces the list under key by exactly one value.
  void SetKeyValue(std::string_view key, std::string value);
  // Replaces the list under key.
  void SetKeyValues(std::string_view key, std::vector<std::string> values);

  bool Contains(std::string_view key) const { return map_.find(key) != map_.end(); }
  const Map& map() const { return map_; }
  Map& map() { return map_; }

 private:
  Map map_;
};

}  // namespace quindle::protocol
