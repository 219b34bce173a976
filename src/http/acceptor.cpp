// Accepting connections on one I/O thread's listening socket, within the caps on connections.
#include "http/acceptor.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "http/session.hpp"
#include "support/log.hpp"

namespace tessivar::http {

using boost::system::error_code;

// The endpoint supplies only the protocol, kept because each accepted descriptor is assigned to a
// socket with it.
Acceptor::Acceptor(IoThread& thread, int fd, const tcp::endpoint& endpoint, Occasional& refusals,
                   std::function<void(Error)> failed)
    : thread_(thread),
      refusals_(refusals),
      failed_(std::move(failed)),
      acceptor_(thread.io),
      backoff_(thread.io),
      protocol_(endpoint.protocol()) {
  error_code ec;
  acceptor_.assign(protocol_, fd, ec);
}

// No wait on the listening socket is pending during the pause, so this timer alone resumes
// accepting. A cancelled timer does not.
void Acceptor::PauseFor(std::chrono::milliseconds delay) {
  backoff_.expires_after(delay);
  backoff_.async_wait([this](const error_code& ec) {
    if (!ec) AcceptReady();
  });
}

// Called before a socket object or session exists for the descriptor, so a plain close is all the
// cleanup it needs.
void Acceptor::Refuse(int fd, const asio::ip::address& peer) {
  ::close(fd);
  long long count = 0;
  if (refusals_.Due(std::chrono::seconds(60), count)) {
    log::Info("too many connections from one address; closing new ones",
              {{"addr", peer.to_string()}, {"refused", count}});
  }
}

// Accepts until the kernel's queue is empty. Each way out arms one continuation (Wait or PauseFor)
// or reports through `failed_`; a return without either would silently stop accepting.
void Acceptor::AcceptReady() {
  Shared& shared = thread_.shared;
  while (true) {
    if (shared.connections.total() >= shared.connection_ceiling) {
      // The descriptors left are kept for the connections already open (their relayed requests
      // and files). New clients wait in the kernel's queue until some connection ends.
      if (!starved_) {
        starved_ = true;
        log::Error("connection limit reached; accepting paused until connections end",
                   {{"connections", static_cast<long long>(shared.connections.total())}});
      }
      // Nothing here hears of a connection ending, so the total is simply checked again after 20
      // ms.
      PauseFor(std::chrono::milliseconds(20));
      return;
    }
    sockaddr_storage peer_address{};
    socklen_t peer_length = sizeof peer_address;
    const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer_address), &peer_length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // A success ends the backoff: the next shortage starts again at 5 ms.
      delay_ = std::chrono::milliseconds(0);
      if (starved_) {
        starved_ = false;
        log::Info("accepting connections again", {{"connections", static_cast<long long>(shared.connections.total())}});
      }
      asio::ip::address peer;
      if (peer_address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer_address);
        // address_v4 takes the number in host byte order, while address_v6 below takes the bytes
        // in network order, as they lie in the sockaddr.
        peer = asio::ip::address_v4(ntohl(v4->sin_addr.s_addr));
      } else if (peer_address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer_address);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
        peer = asio::ip::address_v6(bytes);
      }
      if (!shared.connections.Acquire(peer)) {
        Refuse(fd, peer);
        continue;
      }
      // The slot exists before assign can fail, and moves into the session together with the
      // socket.
      ConnectionSlot slot(&shared.connections, peer);
      tcp::socket socket(thread_.io);
      error_code ec;
      socket.assign(protocol_, fd, ec);
      // A failed assign leaves the descriptor with the caller, so it has to be closed here.
      if (ec) {
        ::close(fd);
        continue;
      }
      // No pointer to the session is kept here, so once Start returns only what the session itself
      // set up can keep it alive.
      std::make_shared<Session>(thread_, std::move(socket), std::move(slot))->Start();
      continue;
    }
    // Saved at once, since later calls such as logging may overwrite errno.
    const int err = errno;
    switch (err) {
      case EAGAIN:
#if EAGAIN != EWOULDBLOCK
      case EWOULDBLOCK:
#endif
        Wait();
        return;
      case EINTR:
      // These concern a single connection or an interrupted call, not the listening socket, so the
      // next accept is tried at once.
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM: {
        // Out of descriptors or memory for now (tunnels and target connections hold descriptors
        // too): wait a little and try again, as connections end. Said once per episode.
        delay_ = std::min(std::chrono::milliseconds(1000),
                          delay_.count() == 0 ? std::chrono::milliseconds(5) : delay_ * 2);
        if (!starved_) {
          starved_ = true;
          log::Error("accept failed; retrying until connections end", {{"err", std::strerror(err)}});
        }
        // Failures in a row wait 5, 10, 20 and so on up to 640 ms, then 1000 ms each time.
        PauseFor(delay_);
        return;
      }
      // Neither a wait nor a timer is armed here, so accepting ends with this report.
      default:
        failed_(Error(std::string("accept: ") + std::strerror(err)));
        return;
    }
  }
}

}  // namespace tessivar::http
