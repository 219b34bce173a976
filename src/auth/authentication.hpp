#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/application.hpp"

namespace tessivar::auth {

// What a request carries once it has passed the authentication: the signed-in user's name. A
// request that never passed it has no user at all, which UserFromContext tells apart from a name.
struct Context {
  std::optional<std::string> user;
};

// Who the user is. Exactly one implementation is chosen at start-up (the cookie whitelist, or a
// SAML service provider) and shared by every request thread, so implementations keep no
// per-request state and guard whatever they share.
//
// The web front calls Authenticate for every request to a signed-in route before its handler
// runs, the relayed ones included; those are judged on an I/O thread from the request's head
// alone, so Authenticate must not block (no network or disk, short lock waits at most).
class Authentication {
 public:
  virtual ~Authentication() = default;

  // Judges one request by its head. Accepted: stores the user name in `ctx` and returns nothing,
  // and the route's handler runs. Refused: returns the whole answer to send instead (a bare 403, or
  // a redirect to an identity provider); the handler does not run.
  virtual std::optional<http::Response> Authenticate(const http::RequestHead& head,
                                                     Context& ctx) = 0;
  // Ends the user's sign-in and answers the request.
  virtual http::Response Logout(const http::Request& request) = 0;
  // Serves the authentication's own endpoints (a SAML service provider's metadata and assertion
  // consumer); implementations without endpoints answer 404.
  virtual http::Response ServeHTTP(const http::Request& request) = 0;
  // The name Authenticate stored, or "" (logged at error) for a context without one.
  virtual std::string UserFromContext(const Context& ctx) const = 0;

  // The implementation's name ("Whitelist", "SAML"): the server registers the sign-in routes that
  // belong to it and logs it at start-up.
  virtual std::string_view Name() const = 0;
};

}  // namespace tessivar::auth
