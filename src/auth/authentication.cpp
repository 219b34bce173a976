/*
 * Supplies what implementations inherit: a default sign-in answer of 403, and a call that turns
 * Judge's verdict into nothing, the refusal itself, or whatever the overriding StartSignIn
 * returns.
 */
#include "auth/authentication.hpp"

#include "http/responses.hpp"

namespace tessivar::auth {

http::Response Authentication::StartSignIn(const http::RequestHead&) { return http::Status(403); }

std::optional<http::Response> Authentication::Authenticate(const http::RequestHead& head, Context& ctx) {
  Verdict verdict = Judge(head, ctx);
  switch (verdict.kind) {
    case Verdict::Kind::SignedIn:
      return std::nullopt;
    case Verdict::Kind::Refused:
      return std::move(verdict.refusal);
    case Verdict::Kind::SignIn:
      break;
  }
  return StartSignIn(head);
}

}  // namespace tessivar::auth
