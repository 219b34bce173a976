// Request targets against the portal's own route table. A redirect always stays on this site
// (never "//host" or "/\host", which browsers read as another host) and leads, within one more
// step, to a target that is not redirected again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "web/router.hpp"

using namespace tessivar;

namespace {

const web::Router& PortalRoutes() {
  static const web::Router router = [] {
    web::Router r;
    int i = 0;
    for (std::string_view pattern : {"/", "/login", "/saml/", "/saml/slo", "/logout", "/environments",
                                     "/environments/{id}", "/environments/{id}/delete", "/_/{id}/", "/ping",
                                     "/metrics", "/public/"}) {
      r.Add(pattern, i++);
    }
    return r;
  }();
  return router;
}

void CheckLocation(const std::string& location) {
  FUZZ_CHECK(!location.empty() && location[0] == '/');
  FUZZ_CHECK(location.size() < 2 || (location[1] != '/' && location[1] != '\\'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  web::Router::Outcome out = PortalRoutes().Resolve(target);
  for (int step = 0; out.kind == web::Router::Outcome::Kind::Redirect; ++step) {
    FUZZ_CHECK(step < 2);
    CheckLocation(out.location);
    out = PortalRoutes().Resolve(out.location);
  }
  web::Target split;
  if (web::ParseTarget(target, split)) {
    const std::string clean = web::CleanPath(split);
    FUZZ_CHECK(!clean.empty() && clean[0] == '/');
    web::Target again;
    FUZZ_CHECK(web::ParseTarget(clean, again));
    FUZZ_CHECK(web::CleanPath(again) == clean);
  }
  return 0;
}
