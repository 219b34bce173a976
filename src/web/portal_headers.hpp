#pragma once

#include "http/application.hpp"

namespace tessivar::web {

// The fields every answer of the portal's own carries (never a relayed environment's answer):
//   Content-Security-Policy: default-src 'self'; frame-ancestors 'none'  (the pages load only
//     their own scripts and styles, and no other site can frame them to trick a click)
//   X-Content-Type-Options: nosniff
//   Referrer-Policy: same-origin
// and, unless `cacheable`, Cache-Control: no-store, since the start page, the API and every
// redirect that sets a cookie belong to one user. A field the handler set itself is kept as it is.
// With `secure_cookies` (the portal is served over https) every Set-Cookie gets Secure.
void AddPortalHeaders(http::Response& response, bool cacheable, bool secure_cookies);

}  // namespace tessivar::web
