/*
 * Judge reads the user name from the "user" cookie, looks it up in the list and, on a match,
 * stores it in the request's context, where UserFromContext finds it later. Logout has the browser
 * drop that cookie; no session is kept here.
 */
#include "auth/whitelist/whitelist.hpp"

#include <algorithm>
#include <utility>

#include "http/responses.hpp"
#include "auth/cookie.hpp"
#include "support/log.hpp"

namespace tessivar::auth::whitelist {

Whitelist::Whitelist(std::vector<std::string> names, Handler inner)
    : whitelist_(std::move(names)), inner_(std::move(inner)) {}

Authentication::Verdict Whitelist::Judge(const http::RequestHead& head, Context& ctx) {
  std::optional<std::string> user = FirstCookie(head, "user");
  if (!user) {
    log::Warn("missing user cookie in authentication");
    return {Verdict::Kind::Refused, http::Status(403)};
  }
  // A linear scan with exact comparison: "Ann" does not match "ann".
  if (std::find(whitelist_.begin(), whitelist_.end(), *user) == whitelist_.end()) {
    log::Warn("denied authentication", {{"user", *user}});
    return {Verdict::Kind::Refused, http::Status(403)};
  }
  // Runs for every relayed request: build the debug line only when it is written.
  log::Debug("accepted authentication", [&] { return log::FieldList{{"user", *user}}; });
  // Moved only after the debug line above has read the name.
  ctx.user = std::move(user);
  return {};
}

http::Response Whitelist::Logout(const http::Request& request) {
  // Only the cookie's presence counts here: a name that is not listed can still log out.
  std::optional<std::string> user = FirstCookie(request.headers, "user");
  if (!user) {
    log::Warn("missing user cookie in authentication");
    return http::Status(400);
  }
  log::Debug("logging out", {{"user", *user}});
  // Status 303 makes the browser fetch "/" with GET, whatever method asked for the logout.
  http::Response r = http::Redirect(request.method, 303, "/");
  r.headers.push_back({"Set-Cookie", ClearCookieValue("user")});
  return r;
}

http::Response Whitelist::ServeHTTP(const http::Request& request) {
  if (inner_) return inner_(request);
  http::Response r = http::Status(404);
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = "404 page not found\n";
  return r;
}

std::string Whitelist::UserFromContext(const Context& ctx) const {
  if (ctx.user) return *ctx.user;
  // Reached when Judge has not accepted the request behind this context; the caller gets an empty
  // name.
  log::Error("could not retrieve user", {{"context", "null"}});
  return {};
}

}  // namespace tessivar::auth::whitelist
