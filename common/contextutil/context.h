// The per-request context object and the request data record it may carry.
//
// A Context is an immutable list of typed key -> value entries. A key is any
// equality-comparable value; two keys match when they have the same type and
// compare equal, so keys of a module's own type never collide with another
// module's keys. WithValue returns a new context; the receiver is unchanged.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

namespace quindle::contextutil {

class Context {
 public:
  Context() = default;

  // A copy of this context with key -> value added; it hides an older entry
  // under the same key.
  template <class K>
  [[nodiscard]] Context WithValue(K key, std::any value) const {
    Context next = *this;
    next.entries_.push_back(
        Entry{typeid(K), std::any(std::move(key)), &equalKeys<K>, std::make_shared<const std::any>(std::move(value))});
    return next;
  }

  // The value under key, newest entry first; nullptr when there is none.
  // The pointer stays valid while this context (or a copy of it) lives.
  template <class K>
  const std::any* Value(const K& key) const {
    const std::any probe(key);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->type == typeid(K) && it->equal(it->key, probe)) return it->value.get();
    }
    return nullptr;
  }

  bool Empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::type_index type;
    std::any key;
    bool (*equal)(const std::any&, const std::any&);
    std::shared_ptr<const std::any> value;
  };

  template <class K>
  static bool equalKeys(const std::any& a, const std::any& b) {
    return *std::any_cast<K>(&a) == *std::any_cast<K>(&b);
  }

  std::vector<Entry> entries_;
};

// The request identities that travel with a request.
struct contextData {
  std::string PartnerID;
  std::string VendorID;
  std::string ProductID;
  std::string UserID;
  std::string CompanyID;
  std::string SiteID;
  std::string EndpointID;
  std::string AgentID;
  std::string ClientID;
  std::string TransactionID;
  std::string RequestID;
};

// The key type of the request data record; the record lives under value 0.
enum class correlationIDType : int {};
inline constexpr correlationIDType kCorrelationIDKey{0};

// The request data record of ctx: a copy of the contextData stored by value
// under kCorrelationIDKey, or nullptr when ctx is null, holds no such entry,
// or holds something else there (a pointer or reference to a record counts
// as no record).
const contextData* GetContextData(const Context* ctx);

}  // namespace quindle::contextutil
