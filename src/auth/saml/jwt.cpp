/*
 * Issues and checks signed tokens and holds the base64 codecs they need. SignRS256 joins the
 * encoded header and claims with a dot, signs that text and appends the encoded signature.
 * VerifyRS256 goes the other way: it splits and decodes, pins the algorithm, checks the signature,
 * and only then parses and judges the claims. Both take the current time from the caller, so they
 * read no clock. The one lasting state is the constant encoded header.
 */
#include "auth/saml/jwt.hpp"

#include <array>
#include <memory>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace tessivar::auth::saml {
namespace {

struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

constexpr std::string_view kB64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters. A remainder of one byte gives two characters and a remainder
// of two gives three, filled up with '=' only when `pad` is set. For example the single byte "f"
// (0x66) splits into 25 and 32, hence "Zg", or "Zg==" with padding.
std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out += rest == 1 ? std::string_view("==") : std::string_view("=");
  }
  return out;
}

// Strict decoding: any character outside the alphabet fails the whole text. When the result is
// false, `out` may hold part of the bytes and must not be used.
bool decode(std::string_view text, std::string_view alphabet, bool padded, std::string& out) {
  std::array<int, 256> value;
  value.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  if (padded) {
    // Line breaks are allowed inside a base64 message; padding only at the end.
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') compact += c;
    }
    if (compact.size() % 4 != 0) return false;
    // At most two '=' are removed; a third stays in the text and fails the alphabet lookup in the
    // inner call, which does the actual decoding.
    std::size_t pads = 0;
    while (!compact.empty() && compact.back() == '=' && pads < 2) compact.pop_back(), ++pads;
    return decode(compact, alphabet, false, out);
  }
  // One character left over carries only six bits, which cannot make a byte.
  if (text.size() % 4 == 1) return false;
  out.clear();
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value[static_cast<unsigned char>(c)];
    if (v < 0) return false;
    // Old bits may run off the top of `acc`: at most twelve low bits are still needed at any time.
    // "Zg" gives 1632, whose upper eight bits are 102, "f", and whose four leftover bits are zero.
    // "Zh" gives 1633, leaves a one bit and is refused.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero: one token has exactly one spelling.
  return (acc & ((1u << bits) - 1)) == 0;
}

const std::string& headerRS256() {
  static const std::string h = Base64URL(R"({"alg":"RS256","typ":"JWT"})");
  return h;
}

// A key pair's private key serves here too, as it contains the public half. OpenSSL reports a
// mismatch and an error with different values, so only 1 counts as valid.
bool signatureValid(std::string_view signed_part, const std::string& signature, EVP_PKEY* key) {
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  // A failed check leaves entries in the thread's OpenSSL error queue; without clearing they would
  // turn up in a later, unrelated OpenSSLErrors text.
  ERR_clear_error();
  return ok;
}

bool numberClaim(const boost::json::object& claims, std::string_view name, std::int64_t& out) {
  const boost::json::value* v = claims.if_contains(name);
  if (!v) return false;
  if (v->is_int64()) return out = v->as_int64(), true;
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) return out = static_cast<std::int64_t>(v->as_uint64()), true;
  if (v->is_double()) return out = static_cast<std::int64_t>(v->as_double()), true;
  return false;
}

}  // namespace

std::string Base64URL(std::string_view bytes) { return encode(bytes, kB64URL, false); }
bool DecodeBase64URL(std::string_view text, std::string& out) { return decode(text, kB64URL, false, out); }
std::string Base64(std::string_view bytes) { return encode(bytes, kB64, true); }
bool DecodeBase64(std::string_view text, std::string& out) { return decode(text, kB64, true, out); }

// Returns an empty string when OpenSSL fails, so callers must check for it before using the token.
std::string SignRS256(const boost::json::object& claims, const KeyPair& key, std::string_view audience,
                      std::string_view issuer, std::int64_t now, std::chrono::seconds lifetime) {
  // Works on a copy, and the five names set below replace any claims of the same name from the
  // caller.
  boost::json::object payload = claims;
  payload["aud"] = audience;
  payload["iss"] = issuer;
  payload["iat"] = now;
  payload["nbf"] = now;
  payload["exp"] = now + lifetime.count();
  std::string token = headerRS256();
  token += '.';
  token += Base64URL(boost::json::serialize(payload));

  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  std::string signature;
  // The first EVP_DigestSign call, without a buffer, only asks for the largest signature size; the
  // second one signs and reports the length really used, hence the two resizes. A 2048-bit key
  // gives 256 bytes, or 342 characters once encoded.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.private_key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(token.data()), token.size()) != 1) {
    ERR_clear_error();
    return {};
  }
  signature.resize(length);
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(token.data()), token.size()) != 1) {
    ERR_clear_error();
    return {};
  }
  signature.resize(length);
  token += '.';
  token += Base64URL(signature);
  return token;
}

Result<VerifiedToken> VerifyRS256(std::string_view token, const KeyPair& key, std::string_view audience,
                                  std::string_view issuer, std::int64_t now) {
  const std::size_t dot1 = token.find('.');
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both malformed.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return {{}, Error("token is malformed")};
  }
  std::string header_json, payload_json, signature;
  if (!DecodeBase64URL(token.substr(0, dot1), header_json) ||
      !DecodeBase64URL(token.substr(dot1 + 1, dot2 - dot1 - 1), payload_json) ||
      !DecodeBase64URL(token.substr(dot2 + 1), signature)) {
    return {{}, Error("token is malformed")};
  }
  boost::system::error_code ec;
  boost::json::value header = boost::json::parse(header_json, ec);
  if (ec || !header.is_object()) return {{}, Error("token header is malformed")};
  // The algorithm is pinned: whatever the header claims, only an RSA SHA-256 signature counts.
  const boost::json::value* alg = header.as_object().if_contains("alg");
  if (!alg || !alg->is_string() || alg->as_string() != "RS256") return {{}, Error("token algorithm is not RS256")};
  // The signature covers the encoded text as received, not the JSON parsed from it, so key order
  // and spacing in the claims do not matter.
  if (!signatureValid(token.substr(0, dot2), signature, key.private_key.get())) {
    return {{}, Error("token signature is invalid")};
  }
  boost::json::value payload = boost::json::parse(payload_json, ec);
  if (ec || !payload.is_object()) return {{}, Error("token claims are malformed")};
  VerifiedToken out;
  out.claims = std::move(payload.as_object());

  const boost::json::value* aud = out.claims.if_contains("aud");
  bool audience_ok = false;
  if (aud && aud->is_string()) audience_ok = aud->as_string() == audience;
  if (aud && aud->is_array()) {
    for (const auto& a : aud->as_array()) audience_ok = audience_ok || (a.is_string() && a.as_string() == audience);
  }
  if (!audience_ok) return {{}, Error("token audience is not this service")};
  const boost::json::value* iss = out.claims.if_contains("iss");
  if (!iss || !iss->is_string() || iss->as_string() != issuer) return {{}, Error("token issuer is not this service")};
  // The expiry is mandatory, while a token without "nbf" simply has no lower limit. The expiry
  // second itself is already too late: issued at 1000 for 60 seconds, a token passes at 1059 and
  // fails at 1060.
  if (!numberClaim(out.claims, "exp", out.expires)) return {{}, Error("token has no expiry")};
  if (now >= out.expires) return {{}, Error("token is expired")};
  std::int64_t nbf = 0;
  if (numberClaim(out.claims, "nbf", nbf) && now < nbf) return {{}, Error("token is not valid yet")};
  return {std::move(out), {}};
}

}  // namespace tessivar::auth::saml
