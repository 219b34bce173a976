/*
 * Keeps digests of given-up tokens in a map for lookup and a time-ordered multimap for eviction,
 * both changed together under mu_.
 */
#include "auth/saml/revocation_list.hpp"

#include <openssl/evp.h>

namespace tessivar::auth::saml {

std::string RevocationList::digest(std::string_view token) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(token.data(), token.size(), out, &n, EVP_sha256(), nullptr) != 1) return std::string(token);
  return std::string(reinterpret_cast<const char*>(out), n);
}

void RevocationList::Revoke(std::string_view token, std::int64_t expires, std::int64_t now) {
  // Capacity 0 must stop here: the loop below could empty the list, yet the insert would still
  // exceed the bound.
  if (capacity_ == 0 || expires <= now) return;
  std::string key = digest(token);
  std::lock_guard lock(mu_);
  if (until_.contains(key)) return;
  // With capacity 2, expiries 50 and 90 and now 40, the entry for 50 goes although still live.
  while (!by_time_.empty() && (by_time_.begin()->first <= now || until_.size() >= capacity_)) {
    until_.erase(by_time_.begin()->second);
    by_time_.erase(by_time_.begin());
  }
  until_.emplace(key, expires);
  by_time_.emplace(expires, std::move(key));
}

bool RevocationList::Revoked(std::string_view token, std::int64_t now) const {
  const std::string key = digest(token);
  std::lock_guard lock(mu_);
  auto it = until_.find(key);
  return it != until_.end() && now < it->second;
}

std::size_t RevocationList::Size() const {
  std::lock_guard lock(mu_);
  return until_.size();
}

}  // namespace tessivar::auth::saml
