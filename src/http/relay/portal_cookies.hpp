#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessivar::http::relay {

// The cookies that belong to the portal itself (its sign-in, its notices), named by the
// application at start-up: the relay never carries them to an environment and never lets an
// environment set them, so an environment, or whatever has taken over its port, neither sees
// nor replaces a user's sign-in. Names compare byte for byte, as browsers compare them.
struct PortalCookies {
  std::vector<std::string> names;     // whole names: "user"
  std::vector<std::string> prefixes;  // name beginnings: "saml_"

  bool empty() const { return names.empty() && prefixes.empty(); }
  bool Has(std::string_view cookie_name) const;
};

// Appends to `out` a Cookie field holding the pairs of `value` (one Cookie field's value) that are
// not the portal's, in their order and as they came; nothing at all when every pair is the
// portal's. `own`, when not empty, is a "name=value" pair of the relay's own: the client's pairs
// of that name are dropped too, and with `add_own` (the first Cookie field of a request) `own` is
// added after the kept pairs, so the field is written even when nothing of the client's is left.
// Writes into `out` only, so a relayed request allocates nothing of its own.
void AppendCookieFieldWithout(std::string& out, std::string_view name, std::string_view value,
                              const PortalCookies& portal, std::string_view own = {}, bool add_own = true);

// Whether a Set-Cookie value ("user=x; Path=/") sets one of the portal's cookies.
bool SetsPortalCookie(std::string_view set_cookie_value, const PortalCookies& portal);

}  // namespace tessivar::http::relay
