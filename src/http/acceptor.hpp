#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/io_thread.hpp"
#include "http/occasional.hpp"
#include "support/error.hpp"

namespace tessivar::http {

// Accepts on one I/O thread's listening socket. accept4 gives close-on-exec sockets directly.
class Acceptor {
 public:
  // Takes the listening socket `fd`. `refusals` paces the log lines about clients over their cap
  // (shared by every acceptor); `failed` hears of an error that ends accepting for good.
  Acceptor(IoThread& thread, int fd, const tcp::endpoint& endpoint, Occasional& refusals,
           std::function<void(Error)> failed);
  void Start() { Wait(); }
  void Close() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  void Wait() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      AcceptReady();
    });
  }
  void AcceptReady();
  void PauseFor(std::chrono::milliseconds delay);
  void Refuse(int fd, const boost::asio::ip::address& peer);

  IoThread& thread_;
  Occasional& refusals_;
  std::function<void(Error)> failed_;
  tcp::acceptor acceptor_;
  boost::asio::steady_timer backoff_;
  tcp protocol_;
  std::chrono::milliseconds delay_{0};
  bool starved_ = false;  // accepting is paused for want of descriptors; said once per episode
};

}  // namespace tessivar::http
