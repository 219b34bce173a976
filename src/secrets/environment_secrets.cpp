#include "secrets/environment_secrets.hpp"

#include <mutex>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tessivar::secrets {
namespace {

// Each field as its length, a colon and its bytes, so no two records give the same message.
void appendField(std::string& out, std::string_view value) {
  out += std::to_string(value.size());
  out += ':';
  out += value;
}

std::string message(const domain::Environment& env) {
  std::string out = "tessivar environment v1;";
  appendField(out, std::to_string(env.ID));
  appendField(out, env.User);
  appendField(out, env.Flavor);
  appendField(out, env.Allocation);
  // The instant only: the zone it is shown in may differ between a fresh record and one read back.
  // The expiry it was created with: an extension must not change the secret its server holds.
  const Timestamp& expiry = env.FirstExpiry();
  appendField(out, std::to_string(expiry.seconds) + "." + std::to_string(expiry.nanos));
  return out;
}

}  // namespace

std::string EnvironmentSecrets::Secret(const domain::Environment& env) const {
  const std::string text = message(env);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.bytes.data(), static_cast<int>(key_.bytes.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

std::string EnvironmentSecrets::Variable(const domain::Environment& env) const {
  return std::string(TokenVariable) + "=" + Secret(env);
}

std::shared_ptr<const std::string> EnvironmentSecrets::Cached(Cache& cache, std::string_view name,
                                                              std::string_view separator,
                                                              const domain::Environment& env) const {
  const std::int64_t id = env.ID;
  {
    std::shared_lock lock(mu_);
    if (auto it = cache.find(id); it != cache.end()) return it->second;
  }
  auto made = std::make_shared<const std::string>(std::string(name) + std::string(separator) + Secret(env));
  std::unique_lock lock(mu_);
  return cache.try_emplace(id, std::move(made)).first->second;
}

std::shared_ptr<const std::string> EnvironmentSecrets::Authorization(const domain::Environment& env) const {
  return Cached(authorizations_, "token", " ", env);
}

std::shared_ptr<const std::string> EnvironmentSecrets::Cookie(const domain::Environment& env,
                                                              std::string_view name) const {
  return Cached(cookies_, name, "=", env);
}

}  // namespace tessivar::secrets
