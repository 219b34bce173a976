#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/application.hpp"

namespace tessivar::auth {

// Cookies as browsers send them ("Cookie: a=1; b=\"two words\"") and as the portal sets them.
//
// Reading: every Cookie field is searched in order and the first well-formed cookie with the name
// wins. A value wrapped in double quotes loses the quotes. A cookie whose name is not a token or
// whose value holds bytes outside the cookie alphabet (controls, non-ASCII, '"', ';', '\') is
// skipped as if it were absent: it can never reach a handler or a log line unchecked.
std::optional<std::string_view> FindCookie(std::string_view cookie_field, std::string_view name);
// The next well-formed cookie of a Cookie field, read as FindCookie reads it; `cookie_field` is
// left after it. Nothing when no well-formed cookie is left. For cookies known by a prefix only.
struct Cookie {
  std::string_view name;
  std::string_view value;
};
std::optional<Cookie> NextCookie(std::string_view& cookie_field);
std::optional<std::string> FirstCookie(const http::RequestHead& head, std::string_view name);
std::optional<std::string> FirstCookie(const std::vector<http::Field>& headers,
                                       std::string_view name);

// The value of a Set-Cookie field: name=value, "; Path=" when `path` is given, then
// "; HttpOnly; SameSite=Lax": no script of the page (or injected into it) reads the portal's
// cookies, and browsers send them from another site only along a top-level navigation, never with
// its forms, images or scripts. Bytes outside the cookie alphabet are dropped from the value, and a
// value with a blank or a comma is wrapped in double quotes. (Secure is added to every cookie of an
// answer when the portal is served over https; see web/portal_headers.hpp.)
std::string SetCookieValue(std::string_view name, std::string_view value,
                           std::string_view path = {});
// The value of a Set-Cookie field that removes the cookie at once: an empty value and Max-Age=0,
// with the same Path and attributes as SetCookieValue.
std::string ClearCookieValue(std::string_view name, std::string_view path = {});

}  // namespace tessivar::auth
