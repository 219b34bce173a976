#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/application.hpp"
#include "http/listener.hpp"

namespace tessivar::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// An application whose two calls are whatever the test says.
class ScriptedApp : public Application {
 public:
  std::function<Decision(const RequestHead&)> route;
  std::function<Response(Request)> handle;
  // When set, used instead of `handle`: the request with what Route carried beside it.
  std::function<Response(Request, const Routed&)> handle_routed;
  Decision Route(const RequestHead& head) override { return route ? route(head) : Decision{}; }
  void HandleLater(Request request, Routed routed, std::shared_ptr<Reply> reply) override {
    if (handle_routed) return reply->Send(handle_routed(std::move(request), routed));
    reply->Send(handle ? handle(std::move(request)) : Response{});
  }
};

// A decision that relays to 127.0.0.1:port.
Decision RelayTo(std::uint16_t port);

// The listener on 127.0.0.1 and a free port, serving on its own thread until destroyed.
class RunningListener {
 public:
  explicit RunningListener(Application& app, ListenOptions options = {});
  ~RunningListener();
  std::uint16_t port() const { return listener_->Port(); }

 private:
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
};

// A blocking client connection for tests.
class Client {
 public:
  explicit Client(std::uint16_t port);
  void Send(std::string_view bytes);
  // Reads one response; `head_request` for a response to HEAD (no body follows).
  beast::http::response<beast::http::string_body> Read(bool head_request = false);
  // Sends a GET with the given extra header lines ("Name: value\r\n...") and reads the answer.
  beast::http::response<beast::http::string_body> Get(std::string_view target, std::string_view extra = "");
  // Everything until the server closes the connection.
  std::string ReadToEnd();
  // True once the server has closed the connection (reads EOF without blocking for long).
  bool ClosedByServer();
  tcp::socket& socket() { return socket_; }
  beast::flat_buffer& buffer() { return buffer_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// A target the relay talks to, scripted per connection: `serve` runs on its own thread with the
// accepted socket and does whatever the test needs (answer, stall, close half way).
class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(std::function<void(tcp::socket&)> serve);
  ~ScriptedUpstream();
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::function<void(tcp::socket&)> serve_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
};

// Reads one request head (up to and including the blank line) from a socket, "" on EOF.
std::string ReadHead(tcp::socket& socket, std::string& leftover);
// Reads exactly n bytes, the leftover from ReadHead first.
std::string ReadExactly(tcp::socket& socket, std::string& leftover, std::size_t n);
void WriteAll(tcp::socket& socket, std::string_view bytes);

// The process's peak resident set, in bytes, and a way to restart measuring it.
std::size_t PeakRss();
void ResetPeakRss();

}  // namespace tessivar::http::testing
