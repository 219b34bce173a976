#include "manager/route_table.hpp"

#include <boost/url/parse.hpp>

#include <mutex>

namespace tessivar::manager {

Result<ReverseProxy> createReverseProxy(std::string_view target_url) {
  auto parsed = boost::urls::parse_absolute_uri(target_url);
  if (!parsed) {
    return {{}, Error("problem parsing target url " + std::string(target_url) + ", " +
                      parsed.error().message())};
  }
  ReverseProxy proxy;
  proxy.scheme = std::string(parsed->scheme());
  proxy.host = std::string(parsed->host_address());
  proxy.port = parsed->has_port() ? std::string(parsed->port()) : (proxy.scheme == "https" ? "443" : "80");
  if (proxy.host.empty()) {
    return {{}, Error("problem parsing target url " + std::string(target_url) + ", no host")};
  }
  return {std::move(proxy), {}};
}

void RouteTable::registerRoute(std::int64_t id, ReverseProxy proxy) {
  std::unique_lock lock(rw);
  rtable[id] = std::move(proxy);
}

Result<ReverseProxy> RouteTable::Route(std::int64_t id) const {
  std::shared_lock lock(rw);
  auto it = rtable.find(id);
  if (it == rtable.end()) return {{}, Error("no route for environment " + std::to_string(id))};
  return {it->second, {}};
}

}  // namespace tessivar::manager
