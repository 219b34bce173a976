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
// The web front judges every request to a signed-in route before its handler runs, the relayed
// ones included. Judging happens on an I/O thread from the request's head alone, so Judge must not
// block nor do costly crypto (no network or disk, short lock waits, a cached verification at most).
// Starting a sign-in (a signed request to an identity provider) is the costly part: the front runs
// StartSignIn on a worker of the sign-in lane, within its own caps.
class Authentication {
 public:
  virtual ~Authentication() = default;

  struct Verdict {
    enum class Kind {
      SignedIn,  // the user name is stored in the context; the route's handler runs
      Refused,   // `refusal` is the whole answer (a bare 403); the handler does not run
      SignIn,    // the request starts a sign-in instead: StartSignIn answers it
    };
    Kind kind = Kind::SignedIn;
    http::Response refusal;
  };
  // Judges one request by its head, cheaply.
  virtual Verdict Judge(const http::RequestHead& head, Context& ctx) = 0;
  // The answer to a request that Judge sent to a sign-in (a redirect to the identity provider).
  // May cost a signature: never on an I/O thread. Without sign-ins of its own: a bare 403.
  virtual http::Response StartSignIn(const http::RequestHead& head);
  // Judge and, when it says so, StartSignIn in one call: nothing when accepted (the user stored in
  // `ctx`), else the whole answer to send instead. For callers on a worker thread.
  std::optional<http::Response> Authenticate(const http::RequestHead& head, Context& ctx);
  // An answer from the head alone to a request for the authentication's own endpoints, given
  // before its body is read (the assertion consumer's cheap checks), or nothing to go on.
  virtual std::optional<http::Response> Screen(const http::RequestHead& head) {
    (void)head;
    return std::nullopt;
  }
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
