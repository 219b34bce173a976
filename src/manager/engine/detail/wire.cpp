// The one translation unit that holds Asio, Beast and Asio's OpenSSL streams: the transports and
// the HTTP/1.1 exchange over them. Every operation is asynchronous on a private io_context that
// the calling thread runs with a deadline, so a blocking call still ends when the daemon stops
// answering.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

#include "support/child_process.hpp"
#include "manager/engine/dialers.hpp"
#include "manager/engine/ssh_url.hpp"

namespace tessivar::manager::engine {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using UnixSocket = asio::local::stream_protocol::socket;
using TCPSocket = asio::ip::tcp::socket;
using TLSStream = asio::ssl::stream<TCPSocket>;

// HTTP/1.1 requires a Host header, but a Unix socket or a command's pipe has no host name to put
// there.
constexpr const char* kPlaceholderHost = "docker";

// Cuts the six decimals of to_string to four characters for messages: 2500 ms becomes "2.500000"
// and then "2.50 s".
std::string Seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::duration<double>>(d).count()).substr(0, 4) + " s";
}

// Runs the context until the operation reports `done` or the time is up; then `cancel` closes the
// socket and the aborted handlers are drained. False on time-out.
template <class Cancel>
bool RunUntil(asio::io_context& ioc, const bool& done, std::chrono::milliseconds timeout, Cancel cancel) {
  // A context that ran out of work stays stopped until restarted, and a kept-alive connection runs
  // the same one again for each request.
  ioc.restart();
  // Returns as soon as no work is left, so a quick answer does not wait out the timeout.
  ioc.run_for(timeout);
  if (done) return true;
  cancel();
  ioc.restart();
  // The handlers refer to the caller's local variables, so they must all have run before this
  // function returns. Closing the socket makes them complete with an error, which ends this run.
  ioc.run();
  return false;
}

// One HTTP connection over a Unix socket, a TCP socket or a TLS stream. It owns all that the
// stream depends on, so it can outlive the dialer's call and be kept for later requests. An
// exchange that fails marks it broken for good.
template <class Stream>
class StreamConnection final : public Connection {
 public:
  StreamConnection(std::unique_ptr<asio::io_context> ioc, std::shared_ptr<void> anchor,
                   std::unique_ptr<support::ChildProcess> child, Stream stream, std::string host,
                   std::size_t body_limit)
      : ioc_(std::move(ioc)),
        anchor_(std::move(anchor)),
        child_(std::move(child)),
        stream_(std::move(stream)),
        host_(std::move(host)),
        body_limit_(body_limit) {}

  ~StreamConnection() override {
    beast::error_code ignored;
    // Closes the socket beneath any TLS layer directly, without a closing handshake that would
    // have to wait for the peer.
    beast::get_lowest_layer(stream_).close(ignored);
  }

  Exchange RoundTrip(const Request& request, std::chrono::milliseconds timeout) override {
    try {
      return Transact(request, timeout);
    } catch (const std::exception& e) {
      // After an exception the state of the stream is unknown, so the connection must not be
      // offered for another request.
      broken_ = true;
      Exchange out;
      out.err = Error(e.what());
      return out;
    }
  }

  Exchange Transact(const Request& request, std::chrono::milliseconds timeout) {
    Exchange out;
    http::request<http::string_body> req;
    req.method_string(request.method);
    req.target(request.target);
    req.version(11);
    req.set(http::field::host, host_);
    req.set(http::field::user_agent, "tessivar");
    if (request.json) req.set(http::field::content_type, "application/json");
    req.body() = request.body;
    // Derives Content-Length from the body and therefore has to follow the assignment of the body.
    req.prepare_payload();

    http::response_parser<http::string_body> parser;
    // An answer whose body exceeds the limit ends as a read error instead of growing in memory.
    parser.body_limit(body_limit_);
    bool done = false;
    beast::error_code write_ec, read_ec;
    // Reading starts from the write's completion handler, so one run of the context under one
    // deadline covers both steps. `done` is set when the read ends, or at once when the write
    // fails.
    http::async_write(stream_, req, [&](beast::error_code ec, std::size_t) {
      if (ec) {
        write_ec = ec;
        done = true;
        return;
      }
      // Set only once the whole request has gone out, which tells the caller whether the daemon
      // may have received it in full.
      out.written = true;
      http::async_read(stream_, buffer_, parser, [&](beast::error_code ec2, std::size_t) {
        read_ec = ec2;
        done = true;
      });
    });
    const bool in_time = RunUntil(*ioc_, done, timeout, [&] {
      beast::error_code ignored;
      beast::get_lowest_layer(stream_).close(ignored);
    });
    // The time-out is tested first because closing the socket also leaves an "aborted" error in
    // one of the codes, which would hide the real reason.
    if (!in_time || write_ec || read_ec) {
      broken_ = true;
      std::string why;
      if (!in_time) {
        why = "no answer within " + Seconds(timeout);
      } else if (write_ec) {
        why = "write: " + write_ec.message();
      } else {
        why = "read: " + read_ec.message();
      }
      // True when the exchange failed within the time without a single byte of an answer, as when
      // the peer had already closed an idle connection. A time-out does not count, since the
      // daemon may still be working on the request.
      out.no_answer = in_time && !parser.got_some() && buffer_.size() == 0;
      // With a command transport the socket error says little, so the command's own error output
      // is added, for example "read: end of stream (Permission denied)".
      if (child_) {
        if (auto text = child_->Stderr(); !text.empty()) why += " (" + text + ")";
      }
      out.err = Error(std::move(why));
      return out;
    }
    auto res = parser.release();
    out.response.status = res.result_int();
    if (auto it = res.find("Api-Version"); it != res.end()) out.response.api_version = std::string(it->value());
    out.response.body = std::move(res.body());
    // Taken from the answer's version and Connection header; Reusable reads it later.
    keep_alive_ = res.keep_alive();
    return out;
  }

  bool Reusable() override {
    // Bytes left in the buffer would be parsed as the start of the next answer, so such a
    // connection is refused.
    if (broken_ || !keep_alive_ || buffer_.size() != 0) return false;
    // A readable idle connection means the peer closed it (or sent something nobody asked for).
    pollfd p{beast::get_lowest_layer(stream_).native_handle(), POLLIN | POLLRDHUP, 0};
    // A zero timeout makes this a pure check. Only 0, meaning no event, allows reuse; a hang-up,
    // waiting data or a failed poll does not.
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  // Order matters for destruction: the stream closes first (an ssh child then sees the end of its
  // input and exits), the child is reaped next, the context goes last.
  std::unique_ptr<asio::io_context> ioc_;
  // Holds the TLS context for a TLS stream and is null for the others; as it is declared before
  // the stream, it is released after it.
  std::shared_ptr<void> anchor_;
  std::unique_ptr<support::ChildProcess> child_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::string host_;
  std::size_t body_limit_;
  // Starts as false, so a connection that has not yet completed an exchange is not reusable.
  bool keep_alive_ = false;
  bool broken_ = false;
};

Error DialError(const std::string& address, const std::string& why) {
  return Error("cannot connect to the Docker daemon at " + address + ": " + why);
}

// Asio reports resource exhaustion (no descriptors left, for one) by throwing from constructors;
// a caller of the client sees it as an error value like any other failure.
class CheckedDialer : public Dialer {
 public:
  // Final, so that every transport goes through this catch; a subclass supplies DialUnchecked and
  // may let Asio's exceptions pass.
  Result<std::unique_ptr<Connection>> Dial() final {
    try {
      return DialUnchecked();
    } catch (const std::exception& e) {
      return {nullptr, DialError(Address(), e.what())};
    }
  }

 protected:
  virtual Result<std::unique_ptr<Connection>> DialUnchecked() = 0;
};

// Connects to a socket in the file system. Each dial has its own context, which then moves into
// the connection together with the socket.
class UnixDialer final : public CheckedDialer {
 public:
  UnixDialer(std::string address, std::string path, TransportLimits limits)
      : address_(std::move(address)), path_(std::move(path)), limits_(limits) {}

  Result<std::unique_ptr<Connection>> DialUnchecked() override {
    // The context lives on the heap because the socket keeps a reference to it: moving the
    // unique_ptr leaves its address unchanged. Declared before the socket, it also outlives it on
    // the early returns.
    auto ioc = std::make_unique<asio::io_context>(1);
    UnixSocket socket(*ioc);
    bool done = false;
    beast::error_code ec;
    socket.async_connect(asio::local::stream_protocol::endpoint(path_), [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!RunUntil(*ioc, done, limits_.dial_timeout, [&] { socket.close(ec); })) {
      return {nullptr, DialError(address_, "no connection within " + Seconds(limits_.dial_timeout))};
    }
    if (ec) return {nullptr, DialError(address_, ec.message())};
    return {std::make_unique<StreamConnection<UnixSocket>>(std::move(ioc), nullptr, nullptr, std::move(socket),
                                                           kPlaceholderHost, limits_.body_limit),
            {}};
  }
  const std::string& Address() const override { return address_; }

 private:
  std::string address_, path_;
  TransportLimits limits_;
};

// Resolves and connects `socket` within the dial time; returns the failure text or "".
std::string ConnectTCP(asio::io_context& ioc, TCPSocket& socket, const std::string& host, const std::string& port,
                       std::chrono::milliseconds timeout) {
  asio::ip::tcp::resolver resolver(ioc);
  bool done = false;
  beast::error_code ec;
  // The connect is started from the resolver's handler and tries the resolved addresses in turn,
  // so a single timeout bounds the name lookup and all attempts together.
  resolver.async_resolve(host, port, [&](beast::error_code e, asio::ip::tcp::resolver::results_type results) {
    if (e) {
      ec = e;
      done = true;
      return;
    }
    asio::async_connect(socket, results, [&](beast::error_code e2, const asio::ip::tcp::endpoint&) {
      ec = e2;
      done = true;
    });
  });
  if (!RunUntil(ioc, done, timeout, [&] {
        // Either step may be pending when the time runs out, so both are cancelled; the one not in
        // progress is unaffected.
        resolver.cancel();
        beast::error_code ignored;
        socket.close(ignored);
      })) {
    return "no connection within " + Seconds(timeout);
  }
  return ec ? ec.message() : std::string();
}

class TCPDialer final : public CheckedDialer {
 public:
  TCPDialer(std::string address, std::string host, std::string port, TransportLimits limits)
      : address_(std::move(address)), host_(std::move(host)), port_(std::move(port)), limits_(limits) {}

  Result<std::unique_ptr<Connection>> DialUnchecked() override {
    auto ioc = std::make_unique<asio::io_context>(1);
    TCPSocket socket(*ioc);
    if (auto why = ConnectTCP(*ioc, socket, host_, port_, limits_.dial_timeout); !why.empty()) {
      return {nullptr, DialError(address_, why)};
    }
    // Requests are small and each waits for its answer, so Nagle's delay would only add latency.
    // Failing to turn it off is no reason to give up the connection.
    beast::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    return {std::make_unique<StreamConnection<TCPSocket>>(std::move(ioc), nullptr, nullptr, std::move(socket),
                                                          URLHost(host_) + ":" + port_, limits_.body_limit),
            {}};
  }
  const std::string& Address() const override { return address_; }

 private:
  std::string address_, host_, port_;
  TransportLimits limits_;
};

// Connects by TCP and then performs the TLS handshake, both within one dial time. The context with
// its certificates is shared by all connections of this dialer.
class TLSDialer final : public CheckedDialer {
 public:
  TLSDialer(std::string address, std::string host, std::string port, std::shared_ptr<asio::ssl::context> context,
            TransportLimits limits)
      : address_(std::move(address)),
        host_(std::move(host)),
        port_(std::move(port)),
        context_(std::move(context)),
        limits_(limits) {}

  Result<std::unique_ptr<Connection>> DialUnchecked() override {
    const auto start = std::chrono::steady_clock::now();
    auto ioc = std::make_unique<asio::io_context>(1);
    TLSStream stream(*ioc, *context_);
    if (auto why = ConnectTCP(*ioc, stream.next_layer(), host_, port_, limits_.dial_timeout); !why.empty()) {
      return {nullptr, DialError(address_, why)};
    }
    beast::error_code ec;
    stream.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
    // Server name indication is defined for host names, not for IP literals. An error from
    // make_address means `host_` is a name, and only then is it sent.
    boost::system::error_code address_ec;
    asio::ip::make_address(host_, address_ec);
    if (address_ec && !SSL_set_tlsext_host_name(stream.native_handle(), host_.c_str())) {
      return {nullptr, DialError(address_, "cannot set the TLS server name")};
    }
    // Verification must be set up before the handshake, which then fails unless the certificate
    // chains to the loaded CA and matches `host_`.
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(host_));
    bool done = false;
    stream.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    // The handshake gets what the TCP connect left over: of 10000 ms with 3000 used, 7000 remain.
    // The floor of 1 ms keeps the timeout positive when the connect used up everything.
    const auto left = limits_.dial_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - start);
    if (!RunUntil(*ioc, done, std::max(left, std::chrono::milliseconds(1)), [&] {
          beast::error_code ignored;
          stream.next_layer().close(ignored);
        })) {
      return {nullptr, DialError(address_, "no TLS handshake within " + Seconds(limits_.dial_timeout))};
    }
    if (ec) return {nullptr, DialError(address_, "TLS handshake: " + ec.message())};
    return {std::make_unique<StreamConnection<TLSStream>>(std::move(ioc), context_, nullptr, std::move(stream),
                                                          URLHost(host_) + ":" + port_, limits_.body_limit),
            {}};
  }
  const std::string& Address() const override { return address_; }

 private:
  std::string address_, host_, port_;
  std::shared_ptr<asio::ssl::context> context_;
  TransportLimits limits_;
};

// Speaks HTTP through a started program, such as ssh, over a socket pair. Dialing succeeds once
// the program has started, so its failure to reach the daemon shows up only in the first exchange,
// along with its error output.
class CommandDialer final : public CheckedDialer {
 public:
  CommandDialer(std::string address, std::vector<std::string> argv, TransportLimits limits)
      : address_(std::move(address)), argv_(std::move(argv)), limits_(limits) {}

  Result<std::unique_ptr<Connection>> DialUnchecked() override {
    int fds[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy would
    // hide the end of the stream from the other side.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return {nullptr, DialError(address_, std::string("socketpair: ") + std::strerror(errno))};
    }
    auto child = support::ChildProcess::Spawn(argv_, fds[1]);
    ::close(fds[1]);
    // The parent's copy of the child's end is closed by now on either path. If it stayed open,
    // reading would not see the end of the stream when the child exits.
    if (child.err) {
      ::close(fds[0]);
      return {nullptr, DialError(address_, child.err.text())};
    }
    auto ioc = std::make_unique<asio::io_context>(1);
    UnixSocket socket(*ioc);
    beast::error_code ec;
    socket.assign(asio::local::stream_protocol(), fds[0], ec);
    // Until assign succeeds the descriptor still belongs to this function, so it is closed by
    // hand; afterwards the socket closes it.
    if (ec) {
      ::close(fds[0]);
      return {nullptr, DialError(address_, ec.message())};
    }
    return {std::make_unique<StreamConnection<UnixSocket>>(std::move(ioc), nullptr, std::move(child.value),
                                                           std::move(socket), kPlaceholderHost, limits_.body_limit),
            {}};
  }
  const std::string& Address() const override { return address_; }

 private:
  std::string address_;
  std::vector<std::string> argv_;
  TransportLimits limits_;
};

}  // namespace

std::unique_ptr<Dialer> NewUnixDialer(std::string address, std::string path, TransportLimits limits) {
  return std::make_unique<UnixDialer>(std::move(address), std::move(path), limits);
}

std::unique_ptr<Dialer> NewTCPDialer(std::string address, std::string host, std::string port, TransportLimits limits) {
  return std::make_unique<TCPDialer>(std::move(address), std::move(host), std::move(port), limits);
}

Result<std::unique_ptr<Dialer>> NewTLSDialer(std::string address, std::string host, std::string port,
                                             const TLSFiles& files, TransportLimits limits) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  beast::error_code ec;
  // With the older protocols switched off, TLS 1.2 is the lowest version that can be negotiated.
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1,
                       ec);
  // Captures `ec` by reference, so the message shows the error of the load that has just failed.
  auto fail = [&](const std::string& file) -> Result<std::unique_ptr<Dialer>> {
    return {nullptr, Error("problem loading TLS material " + file + ", " + ec.message())};
  };
  // Only the given CA is trusted: the system's default roots are never loaded into this context.
  if (context->load_verify_file(files.ca, ec); ec) return fail(files.ca);
  if (context->use_certificate_chain_file(files.cert, ec); ec) return fail(files.cert);
  // The key is loaded after the certificate so that OpenSSL can compare the two: a key that does
  // not match fails here, not in a later handshake.
  if (context->use_private_key_file(files.key, asio::ssl::context::pem, ec); ec) return fail(files.key);
  return {std::make_unique<TLSDialer>(std::move(address), std::move(host), std::move(port), std::move(context), limits),
          {}};
}

Result<std::unique_ptr<Dialer>> NewTLSDialer(std::string address, std::string host, std::string port,
                                             const std::string& cert_path, TransportLimits limits) {
  // Adds a slash only where one is missing: "/certs" and "/certs/" both give "/certs/ca.pem". An
  // empty path stays empty, so the files are sought in the working directory.
  const std::string dir = cert_path.empty() || cert_path.back() == '/' ? cert_path : cert_path + "/";
  return NewTLSDialer(std::move(address), std::move(host), std::move(port),
                      TLSFiles{dir + "ca.pem", dir + "cert.pem", dir + "key.pem"}, limits);
}

// Only stores the argument list; the program is started anew for each connection that is dialed.
std::unique_ptr<Dialer> NewCommandDialer(std::string address, std::vector<std::string> argv, TransportLimits limits) {
  return std::make_unique<CommandDialer>(std::move(address), std::move(argv), limits);
}

}  // namespace tessivar::manager::engine
