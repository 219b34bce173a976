// The portal's relay under load: the real HTTP server with an application that does the per-request
// work of the relay handler (the "user" cookie, a store lookup under a reader lock, the ownership and
// status checks, a route-table lookup) before relaying "/_/{id}/" to its target.
//   bench_server LISTEN TARGET_HOST TARGET_PORT WS_TARGET_PORT [IO_THREADS]
// Registers environments 1..16 for user "anonymous", all running: 2 is routed to the WebSocket
// target, the others to the HTTP target.
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "http/listener.hpp"
#include "manager/route_table.hpp"

namespace {

using namespace tessivar;

struct StoredEnvironment {
  std::string user;
  std::string status;
};

class RelayApplication final : public http::Application {
 public:
  RelayApplication(const std::string& host, const std::string& port, const std::string& ws_port) {
    for (std::int64_t id = 1; id <= 16; ++id) {
      store_[id] = {"anonymous", "running"};
      routes_.registerRoute(id, manager::RelayTarget{"http", host, id == 2 ? ws_port : port});
    }
  }

  http::Decision Route(const http::RequestHead& head) override {
    http::Decision decision;
    decision.kind = http::Decision::Kind::Respond;
    std::string_view target = head.Target();
    if (target.rfind("/_/", 0) != 0) {
      decision.response.status = 404;
      return decision;
    }
    const std::string_view user = CookieValue(head.Header("Cookie"), "user");
    if (user.empty()) {
      decision.response.status = 403;
      return decision;
    }
    target.remove_prefix(3);
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(target.data(), target.data() + target.size(), id);
    if (ec != std::errc() || end == target.data() + target.size() || *end != '/') {
      decision.response.status = 400;
      return decision;
    }
    {
      std::shared_lock lock(store_mu_);
      const auto found = store_.find(id);
      if (found == store_.end() || found->second.user != user) {
        decision.response.status = 403;
        return decision;
      }
      if (found->second.status != "running") {
        decision.response.status = 303;
        return decision;
      }
    }
    auto route = routes_.Route(id);
    if (route.err) {
      decision.response.status = 500;
      return decision;
    }
    decision.kind = http::Decision::Kind::Relay;
    decision.relay_host = std::move(route.value.host);
    decision.relay_port = std::move(route.value.port);
    return decision;
  }

  void HandleLater(http::Request, http::Routed, std::shared_ptr<http::Reply> reply) override { reply->Send({}); }

 private:
  static std::string_view CookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
      const auto semi = header.find(';');
      std::string_view pair = header.substr(0, semi);
      header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
        return pair.substr(name.size() + 1);
      }
    }
    return {};
  }

  std::shared_mutex store_mu_;
  std::map<std::int64_t, StoredEnvironment> store_;
  manager::RouteTable routes_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s LISTEN TARGET_HOST TARGET_PORT WS_TARGET_PORT [IO_THREADS]\n", argv[0]);
    return 2;
  }
  RelayApplication app(argv[2], argv[3], argv[4]);
  http::ListenOptions options;
  options.address = argv[1];
  // Every load generator here connects from one address: the portal's per-address cap (there
  // against many connections from one attacker) would refuse the 1,000 idle WebSockets.
  options.connections_per_address = 0;
  if (argc > 5) options.io_threads = static_cast<unsigned>(std::stoul(argv[5]));
  auto server = http::Listen(options, app);
  if (server.err) {
    std::fprintf(stderr, "could not start server; %s\n", server.err.text().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(server.value->Port()));
  std::fflush(stdout);
  server.value->Run();
  return 1;
}
