/*
 * Filters cookies by name between client and target. Both functions cut a pair out of a field
 * value as a view, take what stands before its first "=" as the name and ask PortalCookies::Has,
 * so requests and answers follow one rule.
 */
#include "http/relay/portal_cookies.hpp"

namespace tessivar::http::relay {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The name of a "name=value" pair; a pair without "=" is a bare value with an empty name, as
// browsers read it.
std::string_view PairName(std::string_view pair) {
  const std::size_t eq = pair.find('=');
  return eq == std::string_view::npos ? std::string_view() : TrimBlanks(pair.substr(0, eq));
}

}  // namespace

bool PortalCookies::Has(std::string_view cookie_name) const {
  // A bare value has no name to match; without this check an empty prefix would claim it.
  if (cookie_name.empty()) return false;
  for (const std::string& n : names) {
    if (cookie_name == n) return true;
  }
  for (const std::string& p : prefixes) {
    if (cookie_name.starts_with(p)) return true;
  }
  return false;
}

void AppendCookieFieldWithout(std::string& out, std::string_view name, std::string_view value,
                              const PortalCookies& portal, std::string_view own, bool add_own) {
  const std::string_view own_name = PairName(own);
  const std::size_t mark = out.size();
  out += name;
  out += ": ";
  const std::size_t start = out.size();
  while (!value.empty()) {
    const std::size_t semi = value.find(';');
    const std::string_view pair = TrimBlanks(value.substr(0, semi));
    value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    if (pair.empty()) continue;
    const std::string_view pair_name = PairName(pair);
    // With the name "user" and the prefix "saml_", "user=a; theme=b; saml_x=c" leaves "theme=b".
    // The test for an empty own_name keeps bare values when there is no own pair.
    if (portal.Has(pair_name) || (!own_name.empty() && pair_name == own_name)) continue;
    if (out.size() > start) out += "; ";
    out += pair;
  }
  if (add_own && !own.empty()) {
    if (out.size() > start) out += "; ";
    out += own;
  }
  if (out.size() == start) {
    out.resize(mark);  // nothing left: the field goes altogether
    return;
  }
  out += "\r\n";
}

bool SetsPortalCookie(std::string_view set_cookie_value, const PortalCookies& portal) {
  // Cut at the first ";" before looking for "=": the name in "flag; Path=/" is empty, not "flag;
  // Path".
  return portal.Has(PairName(set_cookie_value.substr(0, set_cookie_value.find(';'))));
}

}  // namespace tessivar::http::relay
