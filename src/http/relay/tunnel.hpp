#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace tessivar::http::relay {

// An upgraded connection starts with small buffers (idle WebSockets are the common case) and grows
// them while data streams.
inline constexpr std::size_t kTunnelBufferStart = 4 * 1024;
inline constexpr std::size_t kTunnelBufferMax = 64 * 1024;

// What a relayed connection becomes after the target answers 101: it owns the client's and the
// target's sockets and copies bytes both ways, without looking at them, until both sides are done.
// When one side finishes sending, the end is passed on (shutdown for writing) and the other
// direction runs on; an error on either side closes both. Lives on the I/O thread of the session
// it came from, kept alive by its pending handlers.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // `activity`, when given, is moved forward to now (seconds since the epoch) whenever the client
  // sends: the environment's use clock.
  Tunnel(boost::asio::ip::tcp::socket client, boost::asio::ip::tcp::socket target,
         std::atomic<std::int64_t>* activity = nullptr);
  // Starts both directions. Bytes that came along with the heads (a target may speak first) are
  // copied and passed on first.
  void Start(std::string_view early_from_client, std::string_view early_from_target);

 private:
  struct Direction {
    boost::asio::ip::tcp::socket* from = nullptr;
    boost::asio::ip::tcp::socket* to = nullptr;
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = 0;
    bool done = false;
  };
  void Begin(Direction& direction, std::string_view early);
  void Read(Direction& direction);
  void Write(Direction& direction, std::size_t n);
  void Ended(Direction& direction, const boost::system::error_code& ec);
  void Close();

  std::atomic<std::int64_t>* activity_;
  boost::asio::ip::tcp::socket client_;
  boost::asio::ip::tcp::socket target_;
  Direction to_target_;
  Direction to_client_;
};

}  // namespace tessivar::http::relay
