#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/application.hpp"
#include "http/buffer.hpp"
#include "http/limits.hpp"
#include "http/listener.hpp"
#include "http/relay/tunnel.hpp"
#include "http/relay/upstream_pool.hpp"
#include "http/text/date.hpp"
#include "http/worker_pool.hpp"

namespace tessivar::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Sizes of the per-connection buffers, chosen for the relay: a client's reads fit a typical head
// and a good share of a body; a target's reads are large so that big responses need few calls.
inline constexpr std::size_t kClientBufferSize = 16 * 1024;
inline constexpr std::size_t kRelayBufferSize = 64 * 1024;

// What every I/O thread shares; fixed once the listener is built.
struct Shared {
  Shared(Application& application, const ListenOptions& opts)
      : app(application),
        options(opts),
        connections(opts.connections_per_address),
        workers(opts.worker_threads) {}
  Application& app;
  const ListenOptions options;
  ConnectionCounter connections;
  // Client connections open at once stop here (the descriptor limit less its reserve).
  std::size_t connection_ceiling = SIZE_MAX;
  // Set when much memory was freed (a large body, connections gone): the heap is trimmed soon after.
  std::atomic<bool> trim_wanted{false};
  // Where Application::HandleLater and file opening run, by lane: work that may block never runs
  // on an I/O thread.
  WorkerPool workers;
};

// One I/O thread's world: its event loop, its buffers and its idle upstream connections. Only that
// thread touches anything here, so none of it is locked.
class IoThread {
 public:
  explicit IoThread(Shared& s) : shared(s), io(1), resolver(io), tunnels(io) {}
  Shared& shared;
  asio::io_context io;
  tcp::resolver resolver;
  BufferPool relay_buffers{kRelayBufferSize, 256};
  relay::UpstreamPool upstreams;
  relay::Tunnels tunnels;  // the upgraded connections this thread copies bytes for
  text::DateCache date;
};

}  // namespace tessivar::http
