#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tessivar::auth::saml {

// Identifiers of SAML responses already accepted, each kept until the response could no longer be
// accepted anyway (its assertion's end of validity plus the clock skew). Bounded: when full, the
// entries that have lapsed go first; if none has, the new one is refused, so a flood of sign-ins
// can fail closed but never grow memory without limit or let a replay through.
class ReplayCache {
 public:
  explicit ReplayCache(std::size_t capacity) : capacity_(capacity) {}

  enum class Outcome { Accepted, Replayed, Full };
  // Records `id` as used until `until` (seconds since the Unix epoch).
  Outcome Use(const std::string& id, std::int64_t until, std::int64_t now);
  std::size_t Size() const;

 private:
  void dropLapsed(std::int64_t now);

  std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> until_;
  std::multimap<std::int64_t, std::string> by_time_;
};

}  // namespace tessivar::auth::saml
