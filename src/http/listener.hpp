#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/application.hpp"
#include "http/relay/portal_cookies.hpp"
#include "http/limits.hpp"
#include "support/error.hpp"

namespace tessivar::http {

struct ListenOptions {
  // "host:port". An empty host listens on every interface; port 0 takes a free port (see Port()).
  std::string address = ":8000";
  // Threads that own connections and do only non-blocking work. Each accepts on its own socket
  // bound to the same port, so a connection and the upstream it relays to stay on one thread.
  unsigned io_threads = 2;
  // Threads that run Application::HandleLater, which may block, shared out between the lanes
  // (see worker_pool.hpp).
  unsigned worker_threads = 16;
  // How long a relayed request waits for a target that refuses or resets its connections (an
  // environment whose server is still starting) before it is answered with 502.
  std::chrono::milliseconds relay_start_window{30000};
  // How long a request waits while the application cannot name its target yet (Decision's
  // RelayLater: a route being rebuilt) before it gets the decision's own answer.
  std::chrono::milliseconds relay_route_wait{5000};
  // A request head longer than this is answered with 431.
  std::size_t header_limit = 64 * 1024;
  // Bodies read for Application::HandleLater stop here; Request::body_too_large tells the handler.
  std::size_t body_limit = 10 * 1024 * 1024;
  // The application's own cookies: kept from relayed requests and from environments' answers.
  relay::PortalCookies portal_cookies;
  // How long a connection may take over a head, an idle wait or a pause in a body.
  TimeBounds bounds;
  // Connections one client address may hold open at once (0: no cap). Further ones are closed
  // as soon as they are accepted. Generous, as many users may share an address behind a NAT.
  std::size_t connections_per_address = 512;
  // Descriptors kept free for what serving needs besides client connections (target connections,
  // tunnels, files); accepting pauses while no more are free. 0: an eighth of the limit, at least 256.
  std::size_t descriptor_reserve = 0;
};

// The portal's network face: listening sockets and the I/O threads that own every connection, an
// HTTP/1.1 server (plain HTTP, keep-alive, time bounds on heads, idle waits and body progress, a
// cap on connections per client address) and the relay. Each
// request's head goes to Application::Route on the connection's I/O thread; the decision says
// whether the request is answered at once, handed to a worker thread or relayed to an environment.
// (The application behind it, web::Server, is the portal's server in the user's sense.)
class Listener {
 public:
  virtual ~Listener() = default;
  // The port the listener is bound to (useful after asking for port 0).
  virtual std::uint16_t Port() const = 0;
  // Serves until Stop() (returns an empty error) or until the listener fails (returns why).
  virtual Error Run() = 0;
  // Ends Run() from any thread; connections still open are dropped.
  virtual void Stop() = 0;
};

// Binds the listening sockets and raises the soft descriptor limit to the hard one. A failure (address in use, bad address) comes back as an error value
// before anything is served. Sockets are close-on-exec, and SIGPIPE is ignored from here on (a peer
// that goes away must end its connection, not the process).
Result<std::unique_ptr<Listener>> Listen(const ListenOptions& options, Application& app);

}  // namespace tessivar::http
