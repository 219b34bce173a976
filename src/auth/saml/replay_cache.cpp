/*
 * Remembers used identifiers in two indexes changed together under one mutex: until_ tells whether
 * an id was seen, by_time_ which lapses first.
 */
#include "auth/saml/replay_cache.hpp"

namespace tessivar::auth::saml {

void ReplayCache::dropLapsed(std::int64_t now) {
  while (!by_time_.empty() && by_time_.begin()->first <= now) {
    until_.erase(by_time_.begin()->second);
    by_time_.erase(by_time_.begin());
  }
}

ReplayCache::Outcome ReplayCache::Use(const std::string& id, std::int64_t until, std::int64_t now) {
  std::lock_guard lock(mu_);
  // Must come first: lapsed entries would otherwise count as replays and fill the capacity.
  dropLapsed(now);
  if (until_.count(id)) return Outcome::Replayed;
  if (until_.size() >= capacity_) return Outcome::Full;
  until_.emplace(id, until);
  by_time_.emplace(until, id);
  return Outcome::Accepted;
}

std::size_t ReplayCache::Size() const {
  std::lock_guard lock(mu_);
  return until_.size();
}

}  // namespace tessivar::auth::saml
