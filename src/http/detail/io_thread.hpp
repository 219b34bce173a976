#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/application.hpp"
#include "http/detail/buffer.hpp"
#include "http/server.hpp"

namespace tessivar::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Sizes of the per-connection buffers, chosen for the relay: a client's reads fit a typical head
// and a good share of a body; a target's reads are large so that big responses need few calls.
inline constexpr std::size_t kClientBufferSize = 16 * 1024;
inline constexpr std::size_t kRelayBufferSize = 64 * 1024;
// An upgraded connection starts with small buffers (idle sockets are the common case) and grows
// them while data streams.
inline constexpr std::size_t kTunnelBufferStart = 4 * 1024;
inline constexpr std::size_t kTunnelBufferMax = 64 * 1024;
// Idle connections to targets kept for reuse, per target and in all, on each I/O thread.
inline constexpr std::size_t kIdlePerTarget = 32;
inline constexpr std::size_t kIdlePerThread = 256;

// What every I/O thread shares; fixed once the server is built.
struct Shared {
  Shared(Application& application, const ServerOptions& opts)
      : app(application), options(opts), workers(opts.worker_threads == 0 ? 1 : opts.worker_threads) {}
  Application& app;
  const ServerOptions options;
  asio::thread_pool workers;
};

// The Date header's text, formatted once a second.
class DateCache {
 public:
  std::string_view Now() {
    const std::time_t now = std::time(nullptr);
    if (now != last_) {
      last_ = now;
      std::tm tm{};
      gmtime_r(&now, &tm);
      length_ = std::strftime(text_, sizeof text_, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    }
    return {text_, length_};
  }

 private:
  std::time_t last_ = 0;
  char text_[64] = {};
  std::size_t length_ = 0;
};

// A connection to a relay target. While it waits in the pool a one-byte read watches it: a target
// that closes an idle connection (or sends stray bytes) takes it out of the pool.
struct Upstream {
  explicit Upstream(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  std::string host;
  std::string port;
  std::uint64_t watch = 0;  // changes whenever the connection leaves the pool
  bool idle = false;
  char probe = 0;
};

class IoThread;

// Idle keep-alive connections per target, owned by one I/O thread, most recently used first.
class UpstreamPool {
 public:
  explicit UpstreamPool(IoThread& /*thread*/) {}
  std::shared_ptr<Upstream> Take(std::string_view host, std::string_view port);
  void Put(std::shared_ptr<Upstream> upstream);
  std::size_t idle() const { return total_; }

 private:
  struct Target {
    std::string host;
    std::string port;
    std::vector<std::shared_ptr<Upstream>> idle;
  };
  void Watch(const std::shared_ptr<Upstream>& upstream);
  void Drop(const std::shared_ptr<Upstream>& upstream);

  std::vector<Target> targets_;
  std::size_t total_ = 0;
};

// One I/O thread's world: its event loop, its buffers and its idle upstream connections. Only that
// thread touches anything here, so none of it is locked.
class IoThread {
 public:
  explicit IoThread(Shared& s) : shared(s), io(1), resolver(io), upstreams(*this) {}
  Shared& shared;
  asio::io_context io;
  tcp::resolver resolver;
  BufferPool relay_buffers{kRelayBufferSize, 256};
  UpstreamPool upstreams;
  DateCache date;
};

}  // namespace tessivar::http::detail
