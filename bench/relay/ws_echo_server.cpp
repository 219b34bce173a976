// The WebSocket target of the relay benchmark: echoes every message on one thread.
//   ws_echo_server PORT
#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Accepts WebSocket connections and sends each message back on the connection it came from. Every
// connection runs a chain of read, write, read, so it has one message in hand at a time. The
// pending handlers hold shared pointers to the object, which is freed when an error ends the
// chain; Start therefore needs an object already owned by a shared_ptr.
class Echo : public std::enable_shared_from_this<Echo> {
 public:
  explicit Echo(tcp::socket socket) : ws_(std::move(socket)) {}
  void Start() {
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Read();
    });
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      // The reply keeps the text or binary type of the message just read.
      self->ws_.binary(self->ws_.got_binary());
      self->ws_.async_write(self->buffer_.data(), [self](beast::error_code ec, std::size_t) {
        if (ec) return;
        // Emptied only after the write, which sends straight from this buffer.
        self->buffer_.consume(self->buffer_.size());
        self->Read();
      });
    });
  }
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

void Accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true));
      std::make_shared<Echo>(std::move(socket))->Start();
    }
    // Re-armed after a failed accept too, so the server goes on listening.
    Accept(acceptor);
  });
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<unsigned short>(std::stoi(argv[1]))));
  acceptor.listen(4096);
  Accept(acceptor);
  io.run();
}
