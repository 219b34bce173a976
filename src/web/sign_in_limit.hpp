#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "http/application.hpp"

namespace tessivar::web {

// Sign-in starts per client address: a token bucket each, refilled at `per_second` up to
// `burst`. An IPv6 client is counted by its /64 (one user's network), an IPv4 one by its address.
//
// Memory is fixed: a table of `slots` buckets in sets of four, chosen by the address. An address
// that finds no bucket of its own takes the set's least recently used one, which then starts full:
// a flood from many addresses can only make the cap looser for the addresses it pushes out, never
// stricter for anyone. Each set has its own lock, held for a few arithmetic steps.
class SignInLimit {
 public:
  using Clock = std::chrono::steady_clock;
  // How long an answer over the cap is held by default: a flooding connection then makes one
  // request a second, while a person who somehow meets the cap waits a second more for the 429.
  static constexpr std::chrono::milliseconds kHold{1000};

  // `per_second` 0 switches the cap off. `hold`: how long the answer to a start over the cap is
  // held before it goes out (0: at once).
  SignInLimit(double per_second, double burst, std::size_t slots = 4096, std::chrono::milliseconds hold = kHold);

  // Takes one start for `client` at `now`: nothing when allowed, else how long until the next
  // start would be (at least a second).
  std::optional<std::chrono::seconds> Take(const http::ClientAddress& client, Clock::time_point now);

  // The answer to a start over the cap: 429 with Retry-After `wait`, held for the hold (a tarpit:
  // the client waits on its connection, so a flood from it costs a timer per request held instead
  // of a turn of the I/O threads per request it could have sent meanwhile).
  http::Decision Refusal(std::chrono::seconds wait) const;

  double PerSecond() const { return per_second_; }
  std::chrono::milliseconds Hold() const { return hold_; }

 private:
  struct Bucket {
    std::array<std::uint8_t, 16> key{};
    bool used = false;
    double tokens = 0;
    Clock::time_point last{};
  };
  static constexpr std::size_t kWays = 4;
  struct Set {
    std::mutex mu;
    std::array<Bucket, kWays> buckets;
  };

  double per_second_;
  double burst_;
  std::size_t sets_;
  std::unique_ptr<Set[]> table_;
  std::chrono::milliseconds hold_;
};

}  // namespace tessivar::web
