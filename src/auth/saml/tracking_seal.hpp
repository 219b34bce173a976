#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/saml/keys.hpp"

namespace tessivar::auth::saml {

// Seals the value of the cookie that remembers a sign-in under way: the ID of the request sent to
// the identity provider, the page asked for and an expiry, under an HMAC-SHA256 with a key derived
// from the service provider's private key. Making and checking one costs a hash, not an RSA
// signature, since every request without a sign-in makes one; and its form is not a token's, so
// it can never pass for a "token".
class TrackingSeal {
 public:
  explicit TrackingSeal(const KeyPair& key);

  struct Contents {
    std::string request_id;
    std::string uri;
  };
  std::string Seal(const Contents& contents, std::int64_t expires) const;
  // The contents of a value sealed here that has not expired; nothing for any other text.
  std::optional<Contents> Open(std::string_view value, std::int64_t now) const;

 private:
  std::string mac(std::string_view data) const;

  std::array<unsigned char, 32> key_{};
};

}  // namespace tessivar::auth::saml
