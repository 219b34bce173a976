#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace tessivar::http::relay {

// An upgraded connection starts with small buffers (idle WebSockets are the common case) and grows
// them while data streams.
inline constexpr std::size_t kTunnelBufferStart = 4 * 1024;
inline constexpr std::size_t kTunnelBufferMax = 64 * 1024;

class Tunnels;

// What a relayed connection becomes after the target answers 101: it owns the client's and the
// target's sockets and copies bytes both ways, without looking at them, until both sides are done.
// When one side finishes sending, the end is passed on (shutdown for writing) and the other
// direction runs on; an error on either side closes both. Owned by its I/O thread's Tunnels.
class Tunnel {
 public:
  Tunnel(Tunnels& owner, int client, int target, std::atomic<std::int64_t>* activity);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Starts both directions. Bytes that came along with the heads (a target may speak first) are
  // passed on first.
  bool Start(std::string_view early_from_client, std::string_view early_from_target);
  // Readiness reported for one of the two sockets (`events` as epoll gives them).
  void Ready(bool client_side, std::uint32_t events);
  // Closes both sockets (which also takes them off the readiness list).
  void Close();
  // Both sockets are closed: the tunnel waits to be freed.
  bool ended() const { return client_.fd < 0; }

 private:
  // One socket's readiness, kept between events as epoll reports only changes.
  struct Socket {
    int fd = -1;
    bool readable = true;   // not yet found empty since the last report
    bool writable = true;   // not yet found full since the last report
    bool read_hangup = false;  // the peer's end of stream has been reported
  };
  // Bytes from one socket to the other.
  struct Direction {
    Socket* from = nullptr;
    Socket* to = nullptr;
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = 0;
    std::size_t start = 0;  // bytes read but not yet written: [start, end)
    std::size_t end = 0;
    bool done = false;  // the source ended and everything it sent was passed on
  };
  void Begin(Direction& direction, std::string_view early);
  // Moves bytes while both sockets allow; false when the tunnel must close.
  bool Pump(Direction& direction);

  Tunnels& owner_;
  std::atomic<std::int64_t>* activity_;
  Socket client_;
  Socket target_;
  Direction to_target_;
  Direction to_client_;
};

// One I/O thread's tunnels, on a readiness list of their own (edge-triggered epoll) that the
// thread's event loop watches as one descriptor. A socket is read only after a report that it has
// data, and a read that comes up short marks it empty until the next report, so a forwarded
// message costs one read and one write. (Asio tries a read again at once after every completed
// one, which on an idle WebSocket finds nothing: one wasted system call per message and way.)
class Tunnels {
 public:
  explicit Tunnels(boost::asio::io_context& io);
  ~Tunnels();
  Tunnels(const Tunnels&) = delete;
  Tunnels& operator=(const Tunnels&) = delete;

  // Takes both sockets from their Asio objects and starts copying.
  void Open(boost::asio::ip::tcp::socket client, boost::asio::ip::tcp::socket target,
            std::atomic<std::int64_t>* activity, std::string_view early_from_client,
            std::string_view early_from_target);
  std::size_t size() const { return tunnels_.size(); }

 private:
  friend class Tunnel;
  bool Watch(int fd, void* tag);
  void Remove(Tunnel* tunnel);
  void Wait();
  void Dispatch();

  int epoll_ = -1;
  boost::asio::posix::stream_descriptor watcher_;
  std::unordered_map<Tunnel*, std::unique_ptr<Tunnel>> tunnels_;
  std::vector<std::unique_ptr<Tunnel>> closed_;  // ended, kept until the reports in hand are through
  std::unique_ptr<epoll_event[]> events_;
};

}  // namespace tessivar::http::relay
