/*
 * Judges from a request's headers alone whether a browser sent it for another site. Sec-Fetch-Site
 * settles the question when it is present; otherwise the Origin is compared with the Host field,
 * both cut into host and port by the same splitter so that they are judged alike. Nothing is kept
 * between calls, and the pieces are views into the caller's text. Text that cannot be split counts
 * as no match, which makes the request cross-site.
 */
#include "web/cross_site.hpp"

#include "http/text/headers.hpp"

namespace tessivar::web {
namespace {

struct Authority {
  std::string_view host;  // IPv6 addresses keep their brackets
  std::string_view port;  // empty when none was given
};

// Splits "host", "host:port", "[v6]" or "[v6]:port"; false for anything else.
bool SplitAuthority(std::string_view text, Authority& out) {
  if (text.empty()) return false;
  std::size_t host_end = 0;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host_end = close + 1;
  } else {
    // The first colon ends the host, so an unbracketed "fe80::1" gives the port ":1" and fails the
    // digit check below.
    host_end = text.find(':');
    if (host_end == std::string_view::npos) host_end = text.size();
  }
  out.host = text.substr(0, host_end);
  std::string_view rest = text.substr(host_end);
  if (out.host.empty()) return false;
  for (char c : out.host) {
    if (c == '/' || c == '@' || c == '?' || c == '#' || c == '\\' || c == ' ') return false;
  }
  if (rest.empty()) {
    out.port = {};
    return true;
  }
  if (rest.front() != ':') return false;
  out.port = rest.substr(1);
  if (out.port.empty()) return false;
  for (char c : out.port) {
    if (c < '0' || c > '9') return false;
  }
  // "8000" and "08000" are the same port.
  while (out.port.size() > 1 && out.port.front() == '0') out.port.remove_prefix(1);
  return true;
}

}  // namespace

bool OriginMatchesHost(std::string_view origin, std::string_view host) {
  std::string_view default_port;
  if (origin.starts_with("http://")) {
    default_port = "80";
    origin.remove_prefix(7);
  } else if (origin.starts_with("https://")) {
    default_port = "443";
    origin.remove_prefix(8);
  } else {
    return false;  // "null" (sandboxed frames, some redirects) and every other scheme
  }
  Authority from, to;
  if (!SplitAuthority(origin, from) || !SplitAuthority(host, to)) return false;
  if (!http::text::EqualsIgnoreCase(from.host, to.host)) return false;
  const std::string_view from_port = from.port.empty() ? default_port : from.port;
  const std::string_view to_port = to.port.empty() ? default_port : to.port;
  return from_port == to_port;
}

bool IsCrossSite(const http::RequestHead& head) {
  const std::string_view site = head.Header("Sec-Fetch-Site");
  if (!site.empty()) {
    // "same-site" counts as another site too, so a page on a sibling subdomain is refused; Origin
    // is not consulted here.
    return !http::text::EqualsIgnoreCase(site, "same-origin") && !http::text::EqualsIgnoreCase(site, "none");
  }
  const std::string_view origin = head.Header("Origin");
  if (origin.empty()) return false;
  return !OriginMatchesHost(origin, head.Header("Host"));
}

}  // namespace tessivar::web
