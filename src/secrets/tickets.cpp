/*
 * Builds and checks signed one-time tickets, and supplies the random hex used for their nonces.
 * The constructor derives key_, with which mac serves both sides: Issue signs the joined fields,
 * and Redeem recomputes the signature over everything before the last dot before it parses a
 * single field. Issue changes no shared state; redemptions share used_, guarded by mu_, which
 * lives in memory only and so lasts as long as the object.
 */
#include "secrets/tickets.hpp"

#include <charconv>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace tessivar::secrets {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Base64url without padding: each byte adds 8 bits to acc, each character takes 6, and leftover
// bits are filled up with zeros. One byte makes 2 characters, two make 3 and three make 4, as the
// reserve computes.
std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

// The inverse of encode. `out` may already hold some bytes when this returns false.
bool decode(std::string_view text, std::string& out) {
  out.clear();
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const std::size_t at = kAlphabet.find(c);
    if (at == std::string_view::npos) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return bits < 6;  // a lone last character carries no whole byte
}

// from_chars would accept a leading minus, so signs are turned away first. Overflow and trailing
// characters fail too, which leaves plain digits within range.
bool parseInt(std::string_view text, std::int64_t& value) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits off the text before the next dot.
std::string_view next(std::string_view& rest) {
  const std::size_t dot = rest.find('.');
  std::string_view part = rest.substr(0, dot);
  rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  return part;
}

}  // namespace

std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes * 2);
  for (unsigned char c : raw) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0xf];
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  return hex;
}

Tickets::Tickets(const Key& portal_key) {
  // A key of its own for tickets: HMAC of a fixed label under the portal key.
  static constexpr std::string_view kLabel = "tessivar ticket key v1";
  unsigned int length = 0;
  HMAC(EVP_sha256(), portal_key.bytes.data(), static_cast<int>(portal_key.bytes.size()),
       reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size(), key_, &length);
}

std::string Tickets::mac(std::string_view text) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest,
       &length);
  return encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string Tickets::Issue(std::int64_t id, std::string_view user, std::string_view path, std::int64_t now) const {
  std::string text = "v1.";
  text += std::to_string(id);
  text += '.';
  text += std::to_string(now + kLifetime.count());
  text += '.';
  text += RandomHex(16);
  text += '.';
  text += encode(user);
  text += '.';
  text += encode(path);
  const std::string signature = mac(text);
  text += '.';
  text += signature;
  return text;
}

Result<Tickets::Ticket> Tickets::Redeem(std::string_view ticket, std::int64_t id, std::int64_t now) {
  const std::size_t last = ticket.rfind('.');
  if (last == std::string_view::npos) return {{}, Error("malformed ticket")};
  const std::string_view text = ticket.substr(0, last);
  const std::string expected = mac(text);
  const std::string_view given = ticket.substr(last + 1);
  // The sizes are compared first because CRYPTO_memcmp reads the same length from both sides; its
  // running time does not tell where they differ.
  if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return {{}, Error("ticket signature does not verify")};
  }
  std::string_view rest = text;
  std::int64_t ticket_id = 0, lapses = 0;
  Ticket out;
  // The declarators are evaluated left to right, so each next() takes the following field, and
  // text left over fails the rest.empty() test. The nonce must be 32 characters, the hex of 16
  // bytes, so a ticket issued while RandomHex returned nothing is refused here.
  const std::string_view version = next(rest), id_text = next(rest), lapse_text = next(rest), nonce = next(rest),
                         user = next(rest), path = next(rest);
  if (version != "v1" || !rest.empty() || nonce.size() != 32 || !parseInt(id_text, ticket_id) ||
      !parseInt(lapse_text, lapses) || !decode(user, out.user) || !decode(path, out.path)) {
    return {{}, Error("malformed ticket")};
  }
  if (ticket_id != id) return {{}, Error("ticket is for another environment")};
  if (now > lapses) return {{}, Error("ticket expired")};
  {
    // A ticket refused above keeps its nonce unspent. The purge runs only at the limit and keeps
    // entries equal to `now`, since a ticket still counts in its last second. try_emplace tests
    // and records in one step under the lock, so of two simultaneous redemptions only one
    // succeeds.
    std::lock_guard lock(mu_);
    if (used_.size() >= kRemembered) std::erase_if(used_, [&](const auto& e) { return e.second < now; });
    if (used_.size() >= kRemembered) return {{}, Error("too many tickets redeemed recently")};
    if (!used_.try_emplace(std::string(nonce), lapses).second) return {{}, Error("ticket already used")};
  }
  out.id = ticket_id;
  return {std::move(out), {}};
}

}  // namespace tessivar::secrets
