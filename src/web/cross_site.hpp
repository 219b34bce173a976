#pragma once

#include <string_view>

#include "http/application.hpp"

namespace tessivar::web {

// Whether a browser sent this request on behalf of another site. Requests that change state
// (launch, delete, sign-out, relayed writes and WebSocket upgrades) are refused when it did, so a
// link, an image or a form on any other page cannot act for a signed-in user.
//
// Browsers name the requesting site in Sec-Fetch-Site; when it is there, only "same-origin" and
// "none" (typed into the address bar, a bookmark) pass. Older browsers send only Origin, which must
// then name this portal: its host and port must be those of the request's Host field, a missing
// port being the default one of the Origin's scheme. A request with neither field comes from no
// browser page (curl, scripts) and passes.
bool IsCrossSite(const http::RequestHead& head);

// The Origin check alone: `origin` ("https://portal.example:8443") names the same host and port
// as `host` (the Host field, "portal.example:8443"). "null", other schemes and origins with a
// path or user info never match.
bool OriginMatchesHost(std::string_view origin, std::string_view host);

}  // namespace tessivar::web
