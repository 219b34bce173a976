// Where the portal starts listening: the process is readied for serving and the threaded listener
// opens its sockets.
#include "http/listener.hpp"

#include <signal.h>

#include <utility>

namespace tessivar::http {

// Defined in threaded_listener.cpp: opens the listener's sockets; `err` says why it could not.
std::unique_ptr<Listener> MakeThreadedListener(const ListenOptions& options, Application& app, Error& err);

Result<std::unique_ptr<Listener>> Listen(const ListenOptions& options, Application& app) {
  // Writing to a peer that went away must end that connection, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  Error err;
  auto server = MakeThreadedListener(options, app, err);
  if (err) return {nullptr, err};
  return {std::move(server), {}};
}

}  // namespace tessivar::http
