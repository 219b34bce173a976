// The portal's routes, one row each with every fact the server needs of it. The server adds the
// rows for its sign-in to its router at start-up and never looks a route's facts up elsewhere.
#include "web/server.hpp"

namespace tessivar::web {

// Each row names only the facts that differ from a row's defaults (Server::Row), which GCC would
// otherwise call missing initializers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
std::span<const Server::Row> Server::Routes() {
  using L = http::Lane;
  static const Row kRoutes[] = {
      {.pattern = "/", .signed_in = true, .handler = &Server::now<&Server::handleIndex>},
      {.pattern = "/login", .authentication = "Whitelist", .handler = &Server::now<&Server::handleAnonymousLogin>},
      {.pattern = "/saml/", .authentication = "SAML", .handler = &Server::now<&Server::handleAuthentication>},
      // The assertion consumer verifies signatures and parses XML: the sign-in lane's work.
      {.pattern = "/saml/acs",
       .authentication = "SAML",
       .reads_body = true,
       .lane = L::SignIn,
       .handler = &Server::now<&Server::handleAuthentication>},
      {.pattern = "/saml/slo", .authentication = "SAML", .handler = &Server::now<&Server::HandleSLO>},
      {.pattern = "/logout",
       .signed_in = true,
       .changes = Changes::Always,
       .handler = &Server::now<&Server::handleLogout>},
      // The start page polls the list: it takes the store's read lock only for a moment (its file is
      // rewritten outside that lock), so the I/O thread answers it instead of a worker.
      {.pattern = "/environments",
       .signed_in = true,
       .reads_body = true,
       .post_changes = true,
       .changes = Changes::Writes,
       .on_head = OnHead::Get,
       .head = &Server::handleEnvironmentsGet,
       .handler = &Server::handleEnvironmentsLater},
      {.pattern = "/environments/{id}",
       .signed_in = true,
       .changes = Changes::Writes,
       .on_head = OnHead::Get,
       .head = &Server::handleEnvironmentsResourceGet,
       .handler = &Server::now<&Server::handleOtherMethods>},
      {.pattern = "/environments/{id}/delete",
       .signed_in = true,
       .lane = L::Changes,
       .changes = Changes::Always,
       .handler = &Server::handleEnvironmentsResourceDeleteLater},
      {.pattern = "/environments/{id}/progress",
       .signed_in = true,
       .handler = &Server::now<&Server::handleEnvironmentsProgress>},
      {.pattern = "/environments/{id}/extend",
       .signed_in = true,
       .lane = L::Changes,
       .changes = Changes::Always,
       .handler = &Server::now<&Server::handleEnvironmentsResourceExtend>},
      // Relayed: decided on the I/O thread from the head, never by a worker.
      {.pattern = "/_/{id}/",
       .signed_in = true,
       .changes = Changes::WritesAndUpgrades,
       .on_head = OnHead::Always,
       .head = &Server::handleReverseProxy},
      {.pattern = "/ping", .on_head = OnHead::Always, .head = &Server::handlePing},
      // May wait for the back end's totals: a lane of its own.
      {.pattern = "/metrics", .lane = L::Metrics, .handler = &Server::now<&Server::handleMetrics>},
      {.pattern = "/public/", .cacheable = true, .handler = &Server::now<&Server::handlePublic>},
      {.pattern = "/work/delete",
       .signed_in = true,
       .reads_body = true,
       .lane = L::Changes,
       .changes = Changes::Always,
       .handler = &Server::now<&Server::handleWorkDelete>},
  };
  return kRoutes;
}
#pragma GCC diagnostic pop

bool Server::ChangesState(Changes changes, const http::RequestHead& head) {
  const std::string_view method = head.Method();
  const bool reads = method == "GET" || method == "HEAD";
  switch (changes) {
    case Changes::Never:
      return false;
    case Changes::Always:
      return true;
    case Changes::Writes:
      return !reads;
    case Changes::WritesAndUpgrades:
      return !reads || !head.Header("Upgrade").empty();
  }
  return true;
}

}  // namespace tessivar::web
