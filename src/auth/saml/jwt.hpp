#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "auth/saml/keys.hpp"
#include "support/error.hpp"

namespace tessivar::auth::saml {

// Compact JSON Web Tokens signed RS256, the only algorithm this service issues or accepts: the
// header's "alg" must read exactly "RS256", so a token signed with HMAC over the public key, or
// one claiming "none", never reaches the signature check.
//
// Issuing adds "aud", "iss", "iat", "nbf" and "exp" to the given claims. Verifying checks the
// signature with the public key, then "aud" and "iss" against the expected text (an "aud" list
// must contain it) and "exp" and "nbf" against `now`, and returns every claim of the payload.

std::string SignRS256(const boost::json::object& claims, const KeyPair& key, std::string_view audience,
                      std::string_view issuer, std::int64_t now, std::chrono::seconds lifetime);

struct VerifiedToken {
  boost::json::object claims;
  std::int64_t expires = 0;  // "exp", seconds since the Unix epoch
};

Result<VerifiedToken> VerifyRS256(std::string_view token, const KeyPair& key, std::string_view audience,
                                  std::string_view issuer, std::int64_t now);

// Base64url without padding (RFC 4648 section 5), as tokens and cookie names use it.
std::string Base64URL(std::string_view bytes);
bool DecodeBase64URL(std::string_view text, std::string& out);
// Standard base64 with padding, as the SAML bindings carry messages.
std::string Base64(std::string_view bytes);
bool DecodeBase64(std::string_view text, std::string& out);

}  // namespace tessivar::auth::saml
