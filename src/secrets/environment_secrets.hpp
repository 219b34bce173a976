#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "domain/environment.hpp"
#include "secrets/key_file.hpp"

namespace tessivar::secrets {

// The variable that carries an environment's secret into its container or job. Jupyter servers
// take their token from it when no token is given on their command line.
inline constexpr std::string_view TokenVariable = "JUPYTER_TOKEN";

// The secret of an environment: HMAC-SHA256, under the portal key, of the fields of its record that
// never change (ID, user, flavor, allocation, the expiry it was created with), in lower-case hex. It is derived whenever it
// is needed and never stored, so the state file holds nothing that opens an environment, and a
// restarted portal derives the same secret for an environment that kept running.
class EnvironmentSecrets {
 public:
  explicit EnvironmentSecrets(const Key& key) : key_(key) {}

  // 64 hex digits.
  std::string Secret(const domain::Environment& env) const;
  // "NAME=secret" for a container's or job's environment.
  std::string Variable(const domain::Environment& env) const;
  // The Authorization value the relay presents to the environment: "token <secret>". Made once per
  // environment ID and shared afterwards, so relayed requests neither hash nor allocate.
  std::shared_ptr<const std::string> Authorization(const domain::Environment& env) const;
  // The cookie pair "NAME=secret" for servers that take their secret as a cookie. Made once per
  // environment ID like Authorization; an environment's flavor, and so the name, never changes.
  std::shared_ptr<const std::string> Cookie(const domain::Environment& env, std::string_view name) const;

 private:
  using Cache = std::unordered_map<std::int64_t, std::shared_ptr<const std::string>>;
  // NAME SEPARATOR secret, made on the first call for an environment ID and shared afterwards.
  std::shared_ptr<const std::string> Cached(Cache& cache, std::string_view name, std::string_view separator,
                                            const domain::Environment& env) const;

  Key key_;
  mutable std::shared_mutex mu_;
  mutable Cache authorizations_;
  mutable Cache cookies_;
};

}  // namespace tessivar::secrets
