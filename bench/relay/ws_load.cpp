// WebSocket load for the relay benchmark, on one thread.
//   ws_load HOST PORT PATH pingpong CONNECTIONS SIZE SECONDS   each connection: send, await the echo, repeat
//   ws_load HOST PORT PATH stream   CONNECTIONS SIZE SECONDS   each connection sends without waiting
//   ws_load HOST PORT PATH idle     CONNECTIONS SECONDS        opens them, prints "ready", holds them
// Prints "messages_per_s=N mb_per_s=N" (echoed messages and their payload bytes) for the first two.
// The handshake carries the "user" cookie so the portal's checks pass.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Opens a number of WebSocket connections to an echoing server and counts the messages that come
// back. The connections are opened one by one with blocking calls; after that a single thread runs
// their asynchronous chains, which share one counter and one running flag without locks. Two
// timers on the same thread mark the measured window, and the second stops the loop.
struct Totals {
  std::uint64_t messages = 0;
  bool running = true;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::io_context& io, Totals& totals, std::size_t size)
      : ws_(io), totals_(totals), message_(size, 'm') {}

  // Blocks until the handshake is done and throws on failure. It must finish before PingPong or
  // Stream is called.
  void Open(const tcp::endpoint& endpoint, const std::string& host, const std::string& path) {
    ws_.next_layer().connect(endpoint);
    ws_.next_layer().set_option(tcp::no_delay(true));
    // Has to be set before the handshake, whose request it adds the cookie to.
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(beast::http::field::cookie, "user=anonymous");
    }));
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.handshake(host, path);
    ws_.binary(true);
  }
  // Keeps one message in flight: the next is sent only after the echo has arrived, so the rate
  // follows the round-trip time.
  void PingPong() {
    ws_.async_write(asio::buffer(message_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->ws_.async_read(self->in_, [self](beast::error_code ec, std::size_t) {
        if (ec) return;
        // async_read appends to the buffer, so without this each echo would pile up on the last.
        self->in_.consume(self->in_.size());
        ++self->totals_.messages;
        if (self->totals_.running) self->PingPong();
      });
    });
  }
  // Runs a write chain and a read chain side by side; Beast allows one pending operation of each
  // kind on a stream. The writer never waits for echoes, but only the reader counts.
  void Stream() {
    Write();
    Read();
  }

 private:
  void Write() {
    ws_.async_write(asio::buffer(message_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec && self->totals_.running) self->Write();
    });
  }
  void Read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->in_.consume(self->in_.size());
      ++self->totals_.messages;
      if (self->totals_.running) self->Read();
    });
  }

  websocket::stream<tcp::socket> ws_;
  Totals& totals_;
  std::string message_;
  beast::flat_buffer in_;
};

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: see the head of ws_load.cpp\n");
    return 2;
  }
  const std::string host = argv[1];
  const tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(argv[2])));
  const std::string path = argv[3];
  const std::string mode = argv[4];
  const int connections = std::stoi(argv[5]);
  asio::io_context io(1);
  Totals totals;
  std::vector<std::shared_ptr<Connection>> open;
  // Idle mode has no SIZE argument: its sixth argument is the holding time, so a token size is
  // used.
  const std::size_t size = mode == "idle" ? 16 : std::stoul(argv[6]);
  for (int i = 0; i < connections; ++i) {
    auto c = std::make_shared<Connection>(io, totals, size);
    c->Open(endpoint, host + ":" + argv[2], path);
    open.push_back(c);
  }
  if (mode == "idle") {
    std::printf("ready\n");
    // Flushed at once so that a script reading through a pipe sees the line before the long sleep.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(argv[6])));
    return 0;
  }
  const double seconds = std::stod(argv[7]);
  // Only starts the first operations; their handlers run once io.run() is called below.
  for (auto& c : open) mode == "stream" ? c->Stream() : c->PingPong();
  asio::steady_timer warm(io, std::chrono::milliseconds(300));
  std::uint64_t start_count = 0;
  auto start = std::chrono::steady_clock::now();
  // Ends a 300 ms warm-up by noting the count and the time, so the messages before it drop out of
  // the result.
  warm.async_wait([&](beast::error_code) {
    start_count = totals.messages;
    start = std::chrono::steady_clock::now();
  });
  // Runs from now, not from the end of the warm-up, hence the added 300 ms: for 5 seconds it fires
  // at 5300 ms.
  asio::steady_timer stop(io, std::chrono::milliseconds(300) + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   std::chrono::duration<double>(seconds)));
  std::uint64_t counted = 0;
  double elapsed = 0;
  stop.async_wait([&](beast::error_code) {
    counted = totals.messages - start_count;
    // Takes the time really passed, since a busy loop can run either timer's handler late.
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    totals.running = false;
    // Makes run() return without waiting for the messages still on their way.
    io.stop();
  });
  io.run();
  const double rate = counted / elapsed;
  // Each echo's payload counts once, not once per direction. With 50,000 echoes of 1000 bytes in 5
  // s this prints 10000 messages and 10.00 MB per second.
  std::printf("messages_per_s=%.0f mb_per_s=%.2f\n", rate, rate * static_cast<double>(size) / 1e6);
  return 0;
}
