#include "http/relay/tunnel.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "http/buffer.hpp"
#include "support/log.hpp"

namespace tessivar::http::relay {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Readiness reports taken per call; more wait for the next call in the same turn.
constexpr int kBatch = 64;

// A load and, at most once a second, a store: no lock and no allocation per message.
void Stamp(std::atomic<std::int64_t>* clock) {
  if (clock == nullptr) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  const auto now = static_cast<std::int64_t>(ts.tv_sec);
  std::int64_t seen = clock->load(std::memory_order_relaxed);
  while (seen < now && !clock->compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

// The readiness list's tag for one socket of a tunnel: the tunnel's address, its lowest bit
// saying which socket (a Tunnel is at least pointer-aligned).
void* Tag(Tunnel* tunnel, bool client_side) {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(tunnel) | (client_side ? 1u : 0u));
}

}  // namespace

// ---- Tunnel

Tunnel::Tunnel(Tunnels& owner, int client, int target, std::atomic<std::int64_t>* activity)
    : owner_(owner), activity_(activity) {
  client_.fd = client;
  target_.fd = target;
  to_target_.from = &client_;
  to_target_.to = &target_;
  to_client_.from = &target_;
  to_client_.to = &client_;
}

Tunnel::~Tunnel() { Close(); }

bool Tunnel::Start(std::string_view early_from_client, std::string_view early_from_target) {
  for (Socket* socket : {&client_, &target_}) {
    int on = 1;
    if (::ioctl(socket->fd, FIONBIO, &on) != 0) return false;
  }
  if (!owner_.Watch(client_.fd, Tag(this, true)) || !owner_.Watch(target_.fd, Tag(this, false))) return false;
  Begin(to_target_, early_from_client);
  Begin(to_client_, early_from_target);
  return Pump(to_target_) && Pump(to_client_);
}

void Tunnel::Begin(Direction& direction, std::string_view early) {
  direction.capacity = std::max(kTunnelBufferStart, early.size());
  direction.buffer = AllocateBytes(direction.capacity);
  std::memcpy(direction.buffer.get(), early.data(), early.size());
  direction.end = early.size();
}

void Tunnel::Ready(bool client_side, std::uint32_t events) {
  Socket& socket = client_side ? client_ : target_;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) socket.readable = true;
  if (events & EPOLLRDHUP) socket.read_hangup = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) socket.writable = true;
  if (!Pump(to_target_) || !Pump(to_client_) || (to_target_.done && to_client_.done)) owner_.Remove(this);
}

bool Tunnel::Pump(Direction& direction) {
  while (!direction.done) {
    if (direction.start < direction.end) {
      if (!direction.to->writable) return true;
      const ssize_t n = ::send(direction.to->fd, direction.buffer.get() + direction.start,
                               direction.end - direction.start, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          direction.to->writable = false;
          return true;
        }
        return false;
      }
      direction.start += static_cast<std::size_t>(n);
      if (direction.start < direction.end) {
        direction.to->writable = false;  // the socket took what it had room for
        return true;
      }
      if (direction.end == direction.capacity && direction.capacity < kTunnelBufferMax) {
        // A full read: data is streaming, so read in larger pieces.
        direction.capacity = std::min(direction.capacity * 4, kTunnelBufferMax);
        direction.buffer = AllocateBytes(direction.capacity);
      }
      direction.start = direction.end = 0;
    }
    if (!direction.from->readable) return true;
    const ssize_t n = ::recv(direction.from->fd, direction.buffer.get(), direction.capacity, 0);
    if (n > 0) {
      if (&direction == &to_target_) Stamp(activity_);
      direction.end = static_cast<std::size_t>(n);
      // A short read emptied the socket: the next report says when there is more. Once the peer's
      // end is known, reading goes on until it is met.
      if (direction.end < direction.capacity && !direction.from->read_hangup) direction.from->readable = false;
      continue;
    }
    if (n == 0) {
      // One side finished sending: pass the end on and let the other direction finish.
      ::shutdown(direction.to->fd, SHUT_WR);
      direction.done = true;
      direction.buffer.reset();
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      direction.from->readable = false;
      return true;
    }
    return false;
  }
  return true;
}

void Tunnel::Close() {
  for (Socket* socket : {&client_, &target_}) {
    if (socket->fd >= 0) ::close(socket->fd);  // closing also takes it off the readiness list
    socket->fd = -1;
  }
}

// ---- Tunnels

Tunnels::Tunnels(asio::io_context& io) : watcher_(io), events_(new epoll_event[kBatch]) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    log::Error("could not create the tunnels' readiness list", {{"err", std::strerror(errno)}});
    return;
  }
  error_code ec;
  watcher_.assign(epoll_, ec);
  Wait();
}

Tunnels::~Tunnels() {
  tunnels_.clear();
  closed_.clear();
  error_code ec;
  watcher_.close(ec);  // closes the readiness list
}

void Tunnels::Open(asio::ip::tcp::socket client, asio::ip::tcp::socket target, std::atomic<std::int64_t>* activity,
                   std::string_view early_from_client, std::string_view early_from_target) {
  // The sockets leave Asio's readiness list for this one.
  error_code ec;
  const int client_fd = client.release(ec);
  const int target_fd = ec ? -1 : target.release(ec);
  if (ec || epoll_ < 0) {
    if (client_fd >= 0) ::close(client_fd);
    if (target_fd >= 0) ::close(target_fd);
    return;
  }
  auto tunnel = std::make_unique<Tunnel>(*this, client_fd, target_fd, activity);
  Tunnel* raw = tunnel.get();
  tunnels_.emplace(raw, std::move(tunnel));
  if (!raw->Start(early_from_client, early_from_target)) Remove(raw);
  closed_.clear();
}

bool Tunnels::Watch(int fd, void* tag) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = tag;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

// A tunnel that ended closes its sockets now; the object itself goes once the reports in hand
// (which may still name it) are through.
void Tunnels::Remove(Tunnel* tunnel) {
  const auto found = tunnels_.find(tunnel);
  if (found == tunnels_.end()) return;
  found->second->Close();
  closed_.push_back(std::move(found->second));
  tunnels_.erase(found);
}

void Tunnels::Wait() {
  watcher_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const error_code& ec) {
    if (ec) return;
    Dispatch();
    Wait();
  });
}

void Tunnels::Dispatch() {
  while (true) {
    const int n = ::epoll_wait(epoll_, events_.get(), kBatch, 0);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      const auto tag = reinterpret_cast<std::uintptr_t>(events_[i].data.ptr);
      auto* tunnel = reinterpret_cast<Tunnel*>(tag & ~std::uintptr_t{1});
      if (tunnel->ended()) continue;  // ended earlier in this batch
      tunnel->Ready((tag & 1) != 0, events_[i].events);
    }
    closed_.clear();
    if (n < kBatch) return;
  }
}

}  // namespace tessivar::http::relay
