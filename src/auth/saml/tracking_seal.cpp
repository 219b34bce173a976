/*
 * Turns a request ID, a page and an expiry into a cookie value of the form t1.payload.mac, and
 * back. Seal encodes the JSON payload as Base64URL and appends a MAC over everything before the
 * last dot; Open recomputes that MAC and parses the payload only once it matches. Both use the key
 * set in the constructor, so a value opens only under the same key.
 */
#include "auth/saml/tracking_seal.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "auth/saml/jwt.hpp"

namespace tessivar::auth::saml {
namespace {

constexpr std::string_view kLabel = "tessivar saml tracking cookie v1";
constexpr std::string_view kPrefix = "t1.";

}  // namespace

TrackingSeal::TrackingSeal(const KeyPair& key) {
  // The sealing key is an HMAC of a fixed label under the private key's DER form: it changes with
  // the key pair and reveals nothing of it.
  unsigned char* der = nullptr;
  // Given a null der, i2d_PrivateKey allocates the buffer itself, so this function has to free it.
  const int n = key.private_key ? i2d_PrivateKey(key.private_key.get(), &der) : -1;
  unsigned int length = 0;
  if (n > 0) {
    HMAC(EVP_sha256(), der, n, reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size(), key_.data(),
         &length);
    // The buffer holds the private key in the clear, so it is wiped as well as freed.
    OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  }
  // Should the derivation fail, a random key still seals values that this process alone opens.
  if (length != key_.size()) RAND_bytes(key_.data(), static_cast<int>(key_.size()));
}

std::string TrackingSeal::mac(std::string_view data) const {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string TrackingSeal::Seal(const Contents& contents, std::int64_t expires) const {
  boost::json::object o;
  o["id"] = contents.request_id;
  o["uri"] = contents.uri;
  o["exp"] = expires;
  std::string value = std::string(kPrefix) + Base64URL(boost::json::serialize(o));
  // The MAC is computed before anything is appended, so it covers the prefix and payload but not
  // the second dot.
  value += "." + Base64URL(mac(value));
  return value;
}

std::optional<TrackingSeal::Contents> TrackingSeal::Open(std::string_view value, std::int64_t now) const {
  if (!value.starts_with(kPrefix) || value.size() > 4096) return std::nullopt;
  const std::size_t dot = value.rfind('.');
  // The prefix itself ends in a dot, so rfind always finds one. In "t1.abc" it is at 2, meaning no
  // MAC part; in "t1..abc" it is at 3, meaning an empty payload.
  if (dot <= kPrefix.size()) return std::nullopt;
  std::string given;
  if (!DecodeBase64URL(value.substr(dot + 1), given)) return std::nullopt;
  const std::string expected = mac(value.substr(0, dot));
  // CRYPTO_memcmp takes the same time wherever the bytes differ, and needs equal lengths, hence
  // the size test first.
  if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0) {
    return std::nullopt;
  }
  std::string json;
  if (!DecodeBase64URL(value.substr(kPrefix.size(), dot - kPrefix.size()), json)) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(json, ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  const boost::json::object& o = parsed.as_object();
  const boost::json::value* id = o.if_contains("id");
  const boost::json::value* uri = o.if_contains("uri");
  const boost::json::value* exp = o.if_contains("exp");
  if (!id || !id->is_string() || !uri || !uri->is_string() || !exp || !exp->is_int64()) return std::nullopt;
  if (now >= exp->as_int64()) return std::nullopt;
  return Contents{std::string(id->as_string()), std::string(uri->as_string())};
}

}  // namespace tessivar::auth::saml
