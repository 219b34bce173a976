#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessivar::auth::saml {

// Sign-in cookies already verified, by their exact value, so that the signature is checked once
// per token instead of once per request (every relayed request carries the cookie). An entry
// lives no longer than its token; the cache is bounded, and when full it first drops lapsed
// entries and otherwise starts afresh, which costs one verification per active user.
class TokenCache {
 public:
  struct Entry {
    std::string user;
    std::int64_t expires = 0;
  };

  explicit TokenCache(std::size_t capacity) : capacity_(capacity) {}

  std::optional<std::string> Find(std::string_view token, std::int64_t now) const;
  void Put(std::string_view token, Entry entry, std::int64_t now);
  void Forget(std::string_view token);

 private:
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tessivar::auth::saml
