// A portal stand-in for relay tests: serves with the real HTTP server and relays "/_/N/..." to the
// targets named on the command line; everything else is answered 404.
//   relay_server LISTEN N=HOST:PORT...
// Prints the bound port on its own line, then serves until killed. With RELAY_AUTHORIZATION set,
// every relayed request carries that Authorization value in place of the client's, as the portal
// presents an environment's secret.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <map>
#include <string>
#include <string_view>

#include "http/listener.hpp"

namespace {

using namespace tessivar;

class RelayByPrefix final : public http::Application {
 public:
  std::map<std::int64_t, std::pair<std::string, std::string>> targets;
  std::shared_ptr<const std::string> authorization;

  http::Decision Route(const http::RequestHead& head) override {
    http::Decision decision;
    decision.kind = http::Decision::Kind::Respond;
    decision.response.status = 404;
    std::string_view target = head.Target();
    if (target.rfind("/_/", 0) != 0) return decision;
    target.remove_prefix(3);
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(target.data(), target.data() + target.size(), id);
    if (ec != std::errc() || end == target.data() + target.size() || *end != '/') return decision;
    const auto found = targets.find(id);
    if (found == targets.end()) return decision;
    decision.kind = http::Decision::Kind::Relay;
    decision.relay_host = found->second.first;
    decision.relay_port = found->second.second;
    decision.relay_authorization = authorization;
    return decision;
  }
  void HandleLater(http::Request, http::Routed, std::shared_ptr<http::Reply> reply) override { reply->Send({}); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LISTEN N=HOST:PORT...\n", argv[0]);
    return 2;
  }
  RelayByPrefix app;
  if (const char* value = std::getenv("RELAY_AUTHORIZATION"); value && *value) {
    app.authorization = std::make_shared<const std::string>(value);
  }
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    const auto colon = arg.rfind(':');
    if (eq == std::string::npos || colon == std::string::npos || colon < eq) {
      std::fprintf(stderr, "bad route %s\n", arg.c_str());
      return 2;
    }
    app.targets[std::stoll(arg.substr(0, eq))] = {arg.substr(eq + 1, colon - eq - 1), arg.substr(colon + 1)};
  }
  http::ListenOptions options;
  options.address = argv[1];
  auto server = http::Listen(options, app);
  if (server.err) {
    std::fprintf(stderr, "could not start server; %s\n", server.err.text().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(server.value->Port()));
  std::fflush(stdout);
  const Error err = server.value->Run();
  std::fprintf(stderr, "server stopped; %s\n", err.text().c_str());
  return 1;
}
