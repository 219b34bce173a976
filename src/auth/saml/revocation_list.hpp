#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessivar::auth::saml {

// Sign-in cookies given up at sign-out, each kept until it would have expired anyway, so that a
// copy of a signed-out cookie no longer signs anyone in. Held in memory only: a restart forgets
// them. Keyed by the SHA-256 of the cookie's value. Bounded: lapsed entries go first; when every
// entry is still live, the one that expires soonest makes room.
class RevocationList {
 public:
  explicit RevocationList(std::size_t capacity) : capacity_(capacity) {}

  // Revokes `token` until `expires` (seconds since the Unix epoch).
  void Revoke(std::string_view token, std::int64_t expires, std::int64_t now);
  bool Revoked(std::string_view token, std::int64_t now) const;
  std::size_t Size() const;

 private:
  static std::string digest(std::string_view token);

  std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> until_;
  std::multimap<std::int64_t, std::string> by_time_;
};

}  // namespace tessivar::auth::saml
