/*
 * One mutex guards the map, and callers supply the clock: an entry whose expiry equals now already
 * counts as lapsed. Find only skips lapsed entries; they stay in memory until Put needs room or
 * replaces them, or Forget names them.
 */
#include "auth/saml/token_cache.hpp"

#include <iterator>

namespace tessivar::auth::saml {

std::optional<std::string> TokenCache::Find(std::string_view token, std::int64_t now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(token));
  if (it == entries_.end() || now >= it->second.expires) return std::nullopt;
  return it->second.user;
}

void TokenCache::Put(std::string_view token, Entry entry, std::int64_t now) {
  // With capacity zero nothing is stored, so every Find misses.
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  if (entries_.size() >= capacity_) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = now >= it->second.expires ? entries_.erase(it) : std::next(it);
    }
    if (entries_.size() >= capacity_) entries_.clear();
  }
  entries_.insert_or_assign(std::string(token), std::move(entry));
}

void TokenCache::Forget(std::string_view token) {
  std::lock_guard lock(mu_);
  entries_.erase(std::string(token));
}

}  // namespace tessivar::auth::saml
