// Routes of the Swarm manager: the endpoint of a service, and the rebuild of a route that the
// table lacks (after a restart the table is empty: start-up synchronisation rebuilds the routes of
// the services that run, and a route still missing later is rebuilt in the background on first use).
#include <boost/url/parse.hpp>

#include <chrono>

#include "manager/swarm/swarm.hpp"
#include "support/log.hpp"

namespace tessivar::manager::swarm {

namespace {

// What the requests that miss while a rebuild runs get: the relay holds them and asks again.
Error RebuildingError(std::int64_t id) {
  return Error::Wrap("route for environment id " + std::to_string(id) + " is being rebuilt", RouteBeingRebuilt());
}

}  // namespace

Result<std::string> DaemonHostName(std::string_view daemon_host) {
  auto parsed = boost::urls::parse_uri(daemon_host);
  if (!parsed) return {{}, Error("problem parsing daemon host \"" + std::string(daemon_host) + "\", " +
                                 parsed.error().message())};
  if (!parsed->has_authority() || parsed->host_address().empty()) {
    return {{}, Error("problem parsing daemon host \"" + std::string(daemon_host) + "\", no host name")};
  }
  return {std::string(parsed->host_address()), {}};
}

std::string Endpoint::Text() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<Endpoint> Swarm::getEndpoint(const engine::Service& service) const {
  auto host = DaemonHostName(daemon_host_);
  if (host.err) {
    log::Error("swarm client is configured with a malformed daemon host",
               {{"daemon_host", daemon_host_}, {"error", host.err.text()}});
    return {{}, host.err};
  }
  if (service.Ports.empty()) {
    return {{}, Error("service has no endpoint ports mapping service_id=" + service.ID)};
  }
  return {{std::move(host.value), service.Ports.front().PublishedPort}, {}};
}

Result<RelayTarget> Swarm::Route(std::int64_t id) {
  if (auto route = routes_.Route(id); !route.err) return route;
  return {{}, startRebuild(id)};
}

Error Swarm::startRebuild(std::int64_t id) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(rebuilds_mu_);
    Rebuild& rebuild = rebuilds_[id];
    if (rebuild.running || now < rebuild.retry_at) {
      // A browser asks for a page's parts at once: one rebuild answers them all.
      log::Debug("route for environment not rebuilt yet", [&] { return log::FieldList{{"id", id}}; });
      if (rebuild.running) return RebuildingError(id);
      return rebuild.failure;
    }
    rebuild.running = true;
  }
  tasks_.Post([this, id] {
    auto rebuilt = RebuildRoute(id);
    std::lock_guard lock(rebuilds_mu_);
    if (!rebuilt.err) {
      rebuilds_.erase(id);
      return;
    }
    Rebuild& rebuild = rebuilds_[id];
    rebuild.running = false;
    rebuild.retry_at = std::chrono::steady_clock::now() + settings_.route_retry_after;
    rebuild.failure = rebuilt.err;
  });
  return RebuildingError(id);
}

Result<RelayTarget> Swarm::RebuildRoute(std::int64_t id) {
  // Said at info once per environment; a rebuild tried again after a failure says it at debug.
  bool first = false;
  {
    std::lock_guard lock(rebuilds_mu_);
    first = missed_.insert(id).second;
  }
  constexpr std::string_view kMissed =
      "couldn't find any registered route for environment, trying to fetch and register a current one";
  if (first) {
    log::Info(kMissed, {{"id", id}});
  } else {
    log::Debug(kMissed, [&] { return log::FieldList{{"id", id}}; });
  }
  auto lookup = getService(id);
  if (lookup.err) {
    log::Error("failed to retrieve swarm service to register route", {{"id", id}, {"error", lookup.err.text()}});
  }
  if (!lookup.found) {
    return {{}, Error("couldn't find any swarm service to register route for id=" + std::to_string(id))};
  }
  auto endpoint = getEndpoint(lookup.service);
  Result<RelayTarget> proxy;
  if (!endpoint.err) proxy = createReverseProxy(endpoint.value.host, std::to_string(endpoint.value.port));
  if (endpoint.err || proxy.err) {
    const Error err = endpoint.err ? endpoint.err : proxy.err;
    log::Error("failed to get endpoint for service",
               {{"service_id", lookup.service.ID}, {"tessivar_id", id}, {"error", err.text()}});
    return {{}, err};
  }
  registerRoute(id, std::move(proxy.value));
  log::Info("successfully re-registered route for environment", {{"id", id}, {"endpoint", endpoint.value.Text()}});
  return routes_.Route(id);
}

}  // namespace tessivar::manager::swarm
