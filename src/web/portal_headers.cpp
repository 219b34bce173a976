/*
 * Completes a response's header list in place: it first marks the cookies already there as Secure,
 * then appends each default field whose name is absent. Names compare without regard to case, so a
 * handler's own spelling counts as present. Both steps test before they write, so repeating the
 * call with the same arguments changes nothing.
 */
#include "web/portal_headers.hpp"

#include <string_view>

#include "http/text/headers.hpp"

namespace tessivar::web {
namespace {

bool HasField(const http::Response& response, std::string_view name) {
  for (const http::Field& f : response.headers) {
    if (http::text::EqualsIgnoreCase(f.name, name)) return true;
  }
  return false;
}

// Whether a Set-Cookie value already carries the Secure attribute.
bool MarkedSecure(std::string_view value) {
  // Starting after the first ';' keeps a cookie whose own name or value is "Secure" from passing
  // for marked.
  std::size_t semi = value.find(';');
  while (semi != std::string_view::npos) {
    std::string_view attr = value.substr(semi + 1);
    const std::size_t next = attr.find(';');
    attr = attr.substr(0, next);
    while (!attr.empty() && attr.front() == ' ') attr.remove_prefix(1);
    while (!attr.empty() && attr.back() == ' ') attr.remove_suffix(1);
    if (http::text::EqualsIgnoreCase(attr, "Secure")) return true;
    // `next` counts from semi + 1: in "a=1; Path=/; Secure", semi 3 and next 7 give 11, the second
    // ';'.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return false;
}

}  // namespace

void AddPortalHeaders(http::Response& response, bool cacheable, bool secure_cookies) {
  if (secure_cookies) {
    for (http::Field& f : response.headers) {
      if (http::text::EqualsIgnoreCase(f.name, "Set-Cookie") && !MarkedSecure(f.value)) f.value += "; Secure";
    }
  }
  struct Default {
    std::string_view name, value;
  };
  static constexpr Default kFields[] = {
      {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
  };
  for (const Default& d : kFields) {
    if (!HasField(response, d.name)) response.headers.push_back({std::string(d.name), std::string(d.value)});
  }
  if (!cacheable && !HasField(response, "Cache-Control")) response.headers.push_back({"Cache-Control", "no-store"});
}

}  // namespace tessivar::web
