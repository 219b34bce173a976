#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "secrets/key_file.hpp"
#include "support/error.hpp"

namespace tessivar::secrets {

// One-time tickets that carry a signed-in user from the portal's origin to an environment's own
// origin, where the portal's cookies are never sent. The portal issues one after it has checked the
// user and the ownership; the environment's origin redeems it once for a cookie of its own.
//
// A ticket is text safe in a URL query: "v1.ID.EXPIRY.NONCE.USER.PATH.MAC", USER and PATH in
// base64url, MAC the HMAC-SHA256 (base64url) of everything before it under a key derived from the
// portal key for tickets alone, so a ticket can never pass for an environment secret or the other
// way round. It names the environment, the user, the instant it lapses (seconds since the Unix
// epoch) and the path to land on; a random nonce makes every ticket unique, and a redeemed nonce is
// remembered until its ticket would have lapsed anyway.
class Tickets {
 public:
  static constexpr std::chrono::seconds kLifetime{30};
  // Redeemed nonces remembered at most; beyond that tickets are refused until older ones lapse
  // (a flood needs that many signed-in "Open" clicks within the ticket lifetime).
  static constexpr std::size_t kRemembered = 65536;

  explicit Tickets(const Key& portal_key);

  struct Ticket {
    std::int64_t id = 0;
    std::string user;
    std::string path;  // where the browser lands once the ticket is redeemed
  };

  // A ticket for `user` to enter environment `id` at `path`, valid until `now` + kLifetime.
  std::string Issue(std::int64_t id, std::string_view user, std::string_view path, std::int64_t now) const;

  // Checks the ticket for environment `id` and uses it up: the signature, the environment, the
  // lapse instant and that it was not used before, in that order. The error says which failed
  // (for the log; the browser gets only a refusal).
  Result<Ticket> Redeem(std::string_view ticket, std::int64_t id, std::int64_t now);

 private:
  std::string mac(std::string_view text) const;

  unsigned char key_[32];
  std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> used_;  // nonce -> its ticket's lapse instant
};

// `bytes` random bytes from the system's source, as lower-case hex ("" when none could be had).
std::string RandomHex(std::size_t bytes);

}  // namespace tessivar::secrets
