/*
 * Decides whether a client address may start another sign-in, and builds the delayed 429 for one
 * that may not. Take reduces the address to a key, hashes the key to one set of the table, and
 * refills and charges a bucket there under that set's lock. The wait it returns is what Refusal
 * puts in Retry-After; Refusal itself reads no bucket and so needs no lock.
 */
#include "web/sign_in_limit.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "http/responses.hpp"

namespace tessivar::web {
namespace {

// IPv4 in IPv6 form is ten zero bytes, two 0xff bytes, then the four address bytes. KeyOf must
// spot it first: clearing the last eight bytes would give all IPv4 clients the same key.
bool IsV4Mapped(const std::array<std::uint8_t, 16>& b) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// The part of an address that names one client: an IPv4 address whole, an IPv6 address's /64.
std::array<std::uint8_t, 16> KeyOf(const http::ClientAddress& client) {
  std::array<std::uint8_t, 16> key = client.bytes;
  if (!IsV4Mapped(key)) std::fill(key.begin() + 8, key.end(), std::uint8_t{0});
  return key;
}

// Both halves are mixed because either may be constant: an IPv4 key has a zero first half, an IPv6
// key a zero second half.
std::uint64_t Hash(const std::array<std::uint8_t, 16>& key) {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, key.data(), 8);
  std::memcpy(&b, key.data() + 8, 8);
  std::uint64_t h = a * 0x9e3779b97f4a7c15ULL ^ (b + 0x632be59bd9b4e019ULL);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 29);
}

// Between half and one and a half times `hold`, at random: the connections of a flood, all refused
// together, would otherwise come back together, and their next requests would reach the I/O
// threads as one burst each round.
std::chrono::milliseconds Spread(std::chrono::milliseconds hold) {
  // A hold of 1000 ms gives 500 to 1500 ms; zero stays zero, so "at once" is kept.
  if (hold.count() < 2) return hold;
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<std::chrono::milliseconds::rep> pick(hold.count() / 2, hold.count() * 3 / 2);
  return std::chrono::milliseconds(pick(random));
}

}  // namespace

// A burst below 1 is raised to 1, since Take needs a whole token and a smaller bucket could never
// hold one. 4096 slots make 1024 sets; fewer than four still make one.
SignInLimit::SignInLimit(double per_second, double burst, std::size_t slots, std::chrono::milliseconds hold)
    : per_second_(per_second),
      burst_(std::max(1.0, burst)),
      sets_(std::max<std::size_t>(1, slots / kWays)),
      table_(new Set[sets_]),
      hold_(std::max(std::chrono::milliseconds::zero(), hold)) {}

http::Decision SignInLimit::Refusal(std::chrono::seconds wait) const {
  http::Decision d;
  d.kind = http::Decision::Kind::Respond;
  d.response = http::Status(429);
  d.response.headers.push_back({"Retry-After", std::to_string(wait.count())});
  d.response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  d.response.body = "429 Too Many Requests: too many sign-ins from this address. Try again shortly.\n";
  d.respond_after = Spread(hold_);
  return d;
}

std::optional<std::chrono::seconds> SignInLimit::Take(const http::ClientAddress& client, Clock::time_point now) {
  if (per_second_ <= 0) return std::nullopt;
  const std::array<std::uint8_t, 16> key = KeyOf(client);
  Set& set = table_[Hash(key) % sets_];
  std::lock_guard lock(set.mu);
  Bucket* bucket = nullptr;
  for (Bucket& b : set.buckets) {
    if (b.used && b.key == key) bucket = &b;
  }
  if (bucket == nullptr) {
    // Unused buckets sort before used ones, so a client is pushed out only when the set is full.
    bucket = &*std::min_element(set.buckets.begin(), set.buckets.end(), [](const Bucket& x, const Bucket& y) {
      return x.used != y.used ? !x.used : x.last < y.last;
    });
    *bucket = Bucket{key, true, burst_, now};
  }
  // Another thread may have stored a later time before this one got the lock. Then nothing is
  // refilled and `last` stays, as moving it back would credit the same time twice.
  const double elapsed = std::chrono::duration<double>(now - bucket->last).count();
  if (elapsed > 0) bucket->tokens = std::min(burst_, bucket->tokens + elapsed * per_second_);
  bucket->last = std::max(bucket->last, now);
  if (bucket->tokens >= 1.0) {
    bucket->tokens -= 1.0;
    return std::nullopt;
  }
  // At 0.2 starts a second with half a token left, 0.5 / 0.2 = 2.5 is rounded up to 3 seconds. A
  // refused start costs no token.
  const double wait = std::ceil((1.0 - bucket->tokens) / per_second_);
  return std::chrono::seconds(std::max<long long>(1, static_cast<long long>(wait)));
}

}  // namespace tessivar::web
