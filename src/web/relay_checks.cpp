// The checks in front of the relay under "/_/{id}/". They run on an I/O thread for every relayed
// request (each page, script, API call and WebSocket of a running environment), so they only look
// things up in memory and build log fields only for lines that are written.
#include "http/responses.hpp"
#include "domain/catalogue.hpp"
#include "domain/id.hpp"
#include "domain/environment.hpp"
#include "support/log.hpp"
#include "web/detail/decision.hpp"
#include "web/notices.hpp"
#include "web/server.hpp"

namespace tessivar::web {
using detail::Respond;

http::Decision Server::handleReverseProxy(const HeadCall& call) {
  const http::RequestHead& head = call.head;
  const std::string user = authentication_.UserFromContext(call.ctx);
  if (user.empty()) {
    log::Error("missing user in context");
    return Respond(http::Status(400));
  }
  std::int64_t id = 0;
  if (!domain::ParseID(call.id, id)) {
    log::Debug("id value not a number", [&] { return log::FieldList{{"id", id}}; });
    return Respond(http::Status(400));
  }
  if (origins_) return handOver(head, user, id);
  return relayTo(head, user, id, false);
}

http::Decision Server::relayTo(const http::RequestHead& head, const std::string& user, std::int64_t id,
                               bool environment_origin) {
  // Ownership: someone else's environment and one that does not exist look the same.
  auto env = repository_.GetUserEnvironment(user, id);
  if (env.err) {
    log::Warn("denied user request for environment", {{"user", user}, {"environment", id}, {"err", env.err.text()}});
    return Respond(http::Status(403));
  }
  if (env.value.Status != domain::Status::Running) {
    log::Error("denied proxy request for user due to non-running status",
               {{"user", user}, {"id", id}, {"status", env.value.Status.Text()}});
    if (environment_origin) return Respond(EnvironmentNotRunning());
    http::Response r = http::Redirect(head.Method(), 303, "/");
    SetNotice(r, NoticeNotRunning, "/");
    return Respond(std::move(r));
  }
  auto route = manager_.Route(id);
  if (route.err) {
    if (route.err.Is(manager::RouteBeingRebuilt())) {
      // The back end is finding the route (after a restart): the request waits off the thread and
      // asks again, and gets the usual 500 only if the route is still missing at the wait's bound.
      log::Debug("route for environment being rebuilt, the request waits", [&] { return log::FieldList{{"id", id}}; });
      http::Decision later = Respond(http::Status(500));
      later.kind = http::Decision::Kind::RelayLater;
      return later;
    }
    log::Error("Tried to fetch route for verified environment but none was found", {{"id", id}});
    return Respond(http::Status(500));
  }
  log::Debug("proxying user environment request", [&] { return log::FieldList{{"user", user}, {"id", id}}; });
  http::Decision d;
  d.kind = http::Decision::Kind::Relay;
  if (lifetimes_ != nullptr) {
    // A relayed request is use, except the start page's own check that the server is up.
    service::ActivityBoard::Clock& clock = lifetimes_->Activity().Slot(id);
    if (head.Header(ProbeHeader).empty()) service::Stamp(clock, service::CoarseNowSeconds());
    d.relay_activity = &clock;
  }
  d.relay_host = std::move(route.value.host);
  d.relay_port = std::move(route.value.port);
  // The environment answers only to its secret; the browser never holds it.
  if (secrets_) {
    d.relay_authorization = secrets_->Authorization(env.value);
    // A server that takes its secret as a cookie gets that cookie too (found without copying the
    // flavor: this runs for every relayed request).
    const auto& flavors = domain::Flavors();
    if (auto flavor = flavors.find(env.value.Flavor); flavor != flavors.end() && !flavor->second.SecretCookie.empty()) {
      d.relay_cookie = secrets_->Cookie(env.value, flavor->second.SecretCookie);
    }
  }
  return d;
}

void Server::RelayTargetUnreachable(std::string_view request_target, std::string_view host,
                                    std::string_view port) {
  // The request went out as it came: "/_/{id}/..." (the router only relays that form).
  constexpr std::string_view prefix = "/_/";
  if (!request_target.starts_with(prefix)) return;
  std::string_view id_text = request_target.substr(prefix.size());
  id_text = id_text.substr(0, id_text.find_first_of("/?"));
  std::int64_t id = 0;
  if (!domain::ParseID(id_text, id)) return;
  // Only the environment's current route: a report about an old target says nothing of it.
  auto route = manager_.Route(id);
  if (route.err || route.value.host != host || route.value.port != port) return;
  route_checks_.Schedule(id);
}

}  // namespace tessivar::web
