#pragma once

#include <string>
#include <string_view>

#include "http/head.hpp"
#include "http/relay/portal_cookies.hpp"

namespace tessivar::http::relay {

// Writes into `out` (cleared first) the head that goes to the target for a client's request head:
// the method; the path and query as they came (an absolute-form target loses its scheme and
// authority, query parameters that do not parse are dropped); the client's version; every field
// but the connection's own ones and what the client says about the way it came (Forwarded,
// X-Forwarded-For/-Host/-Proto: removed, nothing added); a Host when the client sent none; and
// for an upgrade, Connection: Upgrade with the client's Upgrade field. Cookie fields lose the
// portal's own cookies (a field left empty goes). A chunked body is announced by one
// "Transfer-Encoding: chunked" of the relay's own, whatever spelling the client used (the session
// has refused every other transfer coding). `authorization`, when not empty, is sent as the one
// Authorization field in place of any the client sent (the environment's secret). `cookie`, when
// not empty, is a "name=value" pair added to the first Cookie field (or in one of its own when the
// client sent none) in place of every pair of that name the client sent.
void WriteRequestHead(std::string& out, const Head& request, std::string_view host, std::string_view port,
                      bool upgrade, const PortalCookies& portal = {}, std::string_view authorization = {},
                      std::string_view cookie = {});

}  // namespace tessivar::http::relay
