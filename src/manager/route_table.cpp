/*
 * Builds relay targets, from a URL or from a ready host and port, and keeps them by environment ID
 * under a reader-writer lock.
 */
#include "manager/route_table.hpp"

#include <boost/url/parse.hpp>

#include <mutex>

namespace tessivar::manager {

Result<RelayTarget> createReverseProxy(std::string_view target_url) {
  auto parsed = boost::urls::parse_absolute_uri(target_url);
  if (!parsed) {
    return {{}, Error("problem parsing target url " + std::string(target_url) + ", " +
                      parsed.error().message())};
  }
  RelayTarget target;
  target.scheme = std::string(parsed->scheme());
  target.host = std::string(parsed->host_address());
  target.port = parsed->has_port() ? std::string(parsed->port()) : (target.scheme == "https" ? "443" : "80");
  // A URI can parse without having a host, as "mailto:x" does.
  if (target.host.empty()) {
    return {{}, Error("problem parsing target url " + std::string(target_url) + ", no host")};
  }
  return {std::move(target), {}};
}

Result<RelayTarget> createReverseProxy(std::string host, std::string port) {
  if (host.empty() || port.empty()) {
    return {{}, Error("problem building relay target for host \"" + host + "\" and port \"" + port + "\"")};
  }
  RelayTarget target;
  target.host = std::move(host);
  target.port = std::move(port);
  return {std::move(target), {}};
}

void RouteTable::registerRoute(std::int64_t id, RelayTarget target) {
  std::unique_lock lock(rw);
  rtable[id] = std::move(target);
}

void RouteTable::removeRoute(std::int64_t id) {
  std::unique_lock lock(rw);
  rtable.erase(id);
}

Result<RelayTarget> RouteTable::Route(std::int64_t id) const {
  // A shared lock lets lookups run side by side. The entry is copied while it is held, so a later
  // removal cannot touch the caller's target.
  std::shared_lock lock(rw);
  auto it = rtable.find(id);
  if (it == rtable.end()) return {{}, Error("no route for environment " + std::to_string(id))};
  return {it->second, {}};
}

}  // namespace tessivar::manager
