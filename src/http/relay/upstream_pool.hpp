#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tessivar::http::relay {

// Idle connections to targets kept for reuse, per target and in all, on each I/O thread.
inline constexpr std::size_t kIdlePerTarget = 32;
inline constexpr std::size_t kIdlePerThread = 256;

// A connection to a relay target. While it waits in the pool a one-byte read watches it: a target
// that closes an idle connection (or sends stray bytes) takes it out of the pool.
struct Upstream {
  explicit Upstream(boost::asio::io_context& io) : socket(io) {}
  boost::asio::ip::tcp::socket socket;
  std::string host;
  std::string port;
  std::uint64_t watch = 0;  // changes whenever the connection leaves the pool
  bool idle = false;
  char probe = 0;
};

// Idle keep-alive connections per target, owned by one I/O thread (never locked), most recently
// used first.
class UpstreamPool {
 public:
  // An idle connection to host:port, or null when there is none.
  std::shared_ptr<Upstream> Take(std::string_view host, std::string_view port);
  // Keeps a connection whose exchange ended cleanly; closes it when the pool is full.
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

}  // namespace tessivar::http::relay
