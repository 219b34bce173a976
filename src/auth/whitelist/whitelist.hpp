#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/authentication.hpp"

namespace tessivar::auth::whitelist {

// The trivial sign-in: a browser whose first "user" cookie holds one of the listed names, byte for
// byte, is that user. The list is fixed at construction and only read afterwards, so the whitelist
// is safe on any number of threads without a lock.
class Whitelist final : public Authentication {
 public:
  using Handler = std::function<http::Response(const http::Request&)>;

  // `inner` serves ServeHTTP; without one ServeHTTP answers 404, since no route leads there.
  explicit Whitelist(std::vector<std::string> names, Handler inner = {});

  // Authentication
  Verdict Judge(const http::RequestHead& head, Context& ctx) override;
  http::Response Logout(const http::Request& request) override;
  http::Response ServeHTTP(const http::Request& request) override;
  std::string UserFromContext(const Context& ctx) const override;
  std::string_view Name() const override { return "Whitelist"; }

 private:
  std::vector<std::string> whitelist_;
  Handler inner_;
};

}  // namespace tessivar::auth::whitelist
