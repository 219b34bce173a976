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

  // `per_second` 0 switches the cap off.
  SignInLimit(double per_second, double burst, std::size_t slots = 4096);

  // Takes one start for `client` at `now`: nothing when allowed, else how long until the next
  // start would be (at least a second).
  std::optional<std::chrono::seconds> Take(const http::ClientAddress& client, Clock::time_point now);

  double PerSecond() const { return per_second_; }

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
};

}  // namespace tessivar::web
