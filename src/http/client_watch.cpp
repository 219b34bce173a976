/*
 * Waits until a client's socket is readable, then peeks one byte to tell a departed client from
 * one that sent more, and waits again when the peek settles nothing.
 */
#include "http/client_watch.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace tessivar::http {

void WatchClient(boost::asio::ip::tcp::socket& socket, std::weak_ptr<PendingReply> reply,
                 std::function<void()> gone) {
  // `gone` holds the session, and with it the socket, until the wait ends.
  socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                    [&socket, reply = std::move(reply), gone = std::move(gone)](const boost::system::error_code& ec) mutable {
                      // The watch holds the reply weakly, so it does not prolong its life.
                      const auto pending = reply.lock();
                      if (!pending || pending->Settled() || ec == boost::asio::error::operation_aborted) return;
                      if (!ec) {
                        char byte;
                        // Peeking leaves the byte for whoever reads the next request, and
                        // MSG_DONTWAIT keeps the I/O thread from blocking.
                        const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                        if (n > 0) return;
                        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                          WatchClient(socket, std::move(reply), std::move(gone));
                          return;
                        }
                      }
                      // Reached on end of stream (n is 0), a failed recv or a failed wait.
                      gone();
                    });
}

}  // namespace tessivar::http
