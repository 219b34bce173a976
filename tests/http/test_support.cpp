/*
 * Runs a listener, raw blocking clients and a scripted relay target on loopback within one test
 * process. A test reads the port from the listener or target, connects a client or routes with
 * RelayTo, then exchanges real bytes over TCP. Target scripts pass one leftover string per
 * connection through ReadHead and ReadExactly, so bytes read too far reach the next call. Both
 * servers own their threads and join them on destruction.
 */
#include "test_support.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace tessivar::http::testing {

Decision RelayTo(std::uint16_t port) {
  Decision d;
  d.kind = Decision::Kind::Relay;
  d.relay_host = "127.0.0.1";
  d.relay_port = std::to_string(port);
  return d;
}

RunningListener::RunningListener(Application& app, ListenOptions options) {
  // Replaces any address the caller set; port 0 lets the system pick a free one, which port() then
  // reports.
  options.address = "127.0.0.1:0";
  if (options.worker_threads > 4) options.worker_threads = 4;
  auto listening = Listen(options, app);
  if (listening.err) throw std::runtime_error(listening.err.text());
  listener_ = std::move(listening.value);
  thread_ = std::thread([this] { listener_->Run(); });
}

RunningListener::~RunningListener() {
  // Run has to return before join can, and the thread uses listener_ until then, so the reset
  // comes last.
  listener_->Stop();
  thread_.join();
  listener_.reset();
}

Client::Client(std::uint16_t port) : socket_(io_) {
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

void Client::Send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

beast::http::response<beast::http::string_body> Client::Read(bool head_request) {
  beast::http::response_parser<beast::http::string_body> parser;
  // Lifts Beast's default body limit, which would fail large responses.
  parser.body_limit(boost::none);
  parser.header_limit(1 << 20);
  // A HEAD response may announce a Content-Length with no body after it; without skip the parser
  // would wait for those bytes.
  if (head_request) parser.skip(true);
  beast::http::read(socket_, buffer_, parser);
  return parser.release();
}

beast::http::response<beast::http::string_body> Client::Get(std::string_view target, std::string_view extra) {
  // Each line in extra must bring its own CRLF, since the last "\r\n" here is the blank line
  // ending the head.
  Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: portal.test\r\n" + std::string(extra) + "\r\n");
  return Read();
}

std::string Client::ReadToEnd() {
  // An earlier Read may have buffered bytes past its response, so they go first.
  std::string all(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  char chunk[65536];
  boost::system::error_code ec;
  while (true) {
    const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    all.append(chunk, n);
  }
  return all;
}

bool Client::ClosedByServer() {
  timeval timeout{5, 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char byte;
  boost::system::error_code ec;
  socket_.read_some(asio::buffer(&byte, 1), ec);
  // A byte that arrives leaves ec clear and gives false; that byte is consumed.
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

ScriptedUpstream::ScriptedUpstream(std::function<void(tcp::socket&)> serve)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()),
      serve_(std::move(serve)) {
  thread_ = std::thread([this] {
    while (!stopping_) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      // Checked before counting, so the destructor's own wake-up connection never shows in
      // connections().
      if (ec || stopping_) break;
      ++connections_;
      std::lock_guard lock(mu_);
      // Shared with the worker so the destructor can shut down a socket its script is still
      // blocked on.
      sockets_.push_back(socket);
      workers_.emplace_back([this, socket] {
        try {
          serve_(*socket);
        } catch (const std::exception&) {
          // The relay closed the connection under the script: that is what some tests want.
        }
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
      });
    }
  });
}

ScriptedUpstream::~ScriptedUpstream() {
  stopping_ = true;
  boost::system::error_code ec;
  // Wake the accepting thread with a connection of our own.
  tcp::socket poke(io_);
  poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  // Once the accepting thread has ended, workers_ and sockets_ can no longer grow.
  thread_.join();
  std::lock_guard lock(mu_);
  for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
  for (auto& w : workers_) w.join();
}

std::string ReadHead(tcp::socket& socket, std::string& leftover) {
  boost::system::error_code ec;
  while (true) {
    const auto end = leftover.find("\r\n\r\n");
    if (end != std::string::npos) {
      // With "A\r\n\r\nxy", end is 1: the head takes 5 bytes and "xy" stays in leftover.
      std::string head = leftover.substr(0, end + 4);
      leftover.erase(0, end + 4);
      return head;
    }
    char chunk[4096];
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) return "";
    leftover.append(chunk, n);
  }
}

std::string ReadExactly(tcp::socket& socket, std::string& leftover, std::size_t n) {
  std::string out = leftover.substr(0, std::min(n, leftover.size()));
  leftover.erase(0, out.size());
  if (out.size() < n) {
    std::string rest(n - out.size(), '\0');
    // Throws if the peer closes early; inside a serve script the worker catches it.
    asio::read(socket, asio::buffer(rest));
    out += rest;
  }
  return out;
}

void WriteAll(tcp::socket& socket, std::string_view bytes) { asio::write(socket, asio::buffer(bytes.data(), bytes.size())); }

std::size_t PeakRss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The figure is in kB: "VmHWM: 5120 kB" parses as 5120 and returns 5242880.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

void ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

}  // namespace tessivar::http::testing
