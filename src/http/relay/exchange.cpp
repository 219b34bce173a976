// A request whose decision is Relay goes to its target over a pooled keep-alive connection, with
// bodies streamed both ways as raw bytes (the parsers only find where each message ends).
#include "http/relay/exchange.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <exception>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>

#include "http/relay/request_head.hpp"
#include "http/relay/tunnel.hpp"
#include "http/session.hpp"
#include "support/log.hpp"

namespace tessivar::http::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The wait between tries at a target that is not listening yet: short at first, since a server
// that is about to listen should not cost the user a second, then no more than one try a second.
constexpr milliseconds kFirstBackoff{50};
constexpr milliseconds kLongestBackoff{1000};

Exchange::Exchange(Session& session) : session_(session), hold_(session.thread().io) {}

template <typename Handler>
auto Exchange::Guarded(Handler handler) {
  return [this, keep = session_.shared_from_this(), attempt = attempt_, handler = std::move(handler)](
             auto&&... args) mutable {
    if (attempt != attempt_) return;  // a completion of an attempt that has ended
    handler(std::forward<decltype(args)>(args)...);
  };
}

std::string Exchange::TargetURL() const { return "http://" + host_ + ":" + port_; }

// ---- The request side

void Exchange::Start(std::string host, std::string port, std::string_view authorization,
                     std::string_view cookie) {
  assert(request_ == RequestSide::Idle && response_ == ResponseSide::Idle && "one exchange at a time");
  ++attempt_;
  host_ = std::move(host);
  port_ = std::move(port);
  request_ = RequestSide::Connecting;
  response_ = ResponseSide::AwaitingHead;
  reused_ = retried_ = received_ = client_close_ = body_kept_ = false;
  unreachable_since_ = {};
  const Head& head = session_.request_head();
  HeadParser<true>& parser = session_.request_parser();
  has_body_ = !parser.is_done();
  upgrade_ = parser.upgrade();
  head_request_ = head.verb == bhttp::verb::head;
  switch (head.verb) {
    case bhttp::verb::get:
    case bhttp::verb::head:
    case bhttp::verb::options:
    case bhttp::verb::put:
    case bhttp::verb::delete_:
    case bhttp::verb::trace:
      idempotent_ = true;
      break;
    default:
      idempotent_ = false;
  }
  answer_.Reset(head_request_);
  const PortalCookies& portal = session_.thread().shared.options.portal_cookies;
  answer_.SetPortalCookies(&portal);
  WriteRequestHead(request_head_, head, host_, port_, upgrade_, portal, authorization, cookie);
  session_.input().Consume(session_.request_head_length());
  // The part of the body already here leaves with the head. When that is all of it, the request
  // can be sent again as it stands, so it stays in the buffer until the answer begins.
  body_here_ = 0;
  if (has_body_) {
    bool bad = false;
    body_here_ = ParseRequestBody(bad);
    if (bad) {
      Abort();
      return;
    }
    body_kept_ = parser.is_done();
  }
  replayable_ = !has_body_ || body_kept_;
  if (auto upstream = session_.thread().upstreams.Take(host_, port_)) {
    upstream_ = std::move(upstream);
    reused_ = true;
    SendRequest();
    return;
  }
  Connect();
}

void Exchange::Connect() {
  assert(request_ == RequestSide::Connecting);
  unsigned short port = 0;
  const auto [end, perr] = std::from_chars(port_.data(), port_.data() + port_.size(), port);
  if (perr != std::errc() || end != port_.data() + port_.size() || port == 0) {
    BadGateway("invalid target port", port_);
    return;
  }
  std::string_view host = host_;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    ConnectTo({tcp::endpoint(address, port)}, 0);
    return;
  }
  // A name: Asio's resolver runs the lookup on its own thread, never on this one.
  session_.thread().resolver.async_resolve(
      std::string(host), port_, Guarded([this](const error_code& ec, tcp::resolver::results_type results) {
        if (ec) return BadGateway("could not resolve target", ec.message());
        std::vector<tcp::endpoint> endpoints;
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        ConnectTo(std::move(endpoints), 0);
      }));
}

void Exchange::ConnectTo(std::vector<tcp::endpoint> endpoints, std::size_t index) {
  assert(request_ == RequestSide::Connecting);
  if (index >= endpoints.size()) {
    BadGateway("could not resolve target", "no address");
    return;
  }
  const tcp::endpoint endpoint = endpoints[index];
  auto upstream = std::make_shared<Upstream>(session_.thread().io);
  upstream->host = host_;
  upstream->port = port_;
  // Opened here rather than by Asio so that child processes never inherit it.
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  error_code ec;
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    upstream->socket.assign(endpoint.protocol(), fd, ec);
  }
  if (ec) {
    BadGateway("could not reach target", ec.message());
    return;
  }
  upstream->socket.set_option(tcp::no_delay(true), ec);
  upstream_ = upstream;
  upstream->socket.async_connect(
      endpoint, Guarded([this, endpoints = std::move(endpoints), index](const error_code& ec) mutable {
        if (ec) {
          if (index + 1 < endpoints.size()) return ConnectTo(std::move(endpoints), index + 1);
          return TargetUnreachable(ec, "could not reach target");
        }
        SendRequest();
      }));
}

std::size_t Exchange::ParseRequestBody(bool& bad) {
  bad = false;
  HeadParser<true>& parser = session_.request_parser();
  ByteBuffer& in = session_.input();
  if (parser.is_done() || in.size() == 0) return 0;
  error_code ec;
  const std::size_t n = parser.put(asio::const_buffer(in.data(), in.size()), ec);
  if (ec && ec != bhttp::error::need_more) {
    bad = true;
    return 0;
  }
  return n;
}

void Exchange::SendRequest() {
  assert(request_ == RequestSide::Connecting);
  request_ = RequestSide::Sending;
  BufferPool& pool = session_.thread().relay_buffers;
  if (!buffer_.Allocated()) buffer_.Adopt(pool.Get(), pool.block_size());
  // The head and whatever part of the body is already here leave in one write.
  const std::size_t body = body_here_;
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(request_head_),
                                                  asio::const_buffer(session_.input().data(), body)};
  asio::async_write(upstream_->socket, buffers, Guarded([this, body](const error_code& ec, std::size_t) {
                      if (ec) return UpstreamFailed(ec, "could not send request to target");
                      OnRequestWritten(body);
                    }));
  ReadResponse();
}

void Exchange::OnRequestWritten(std::size_t forwarded) {
  assert(request_ == RequestSide::Sending);
  if (body_kept_) {
    if (received_) ReleaseKeptBody();
  } else {
    session_.input().Consume(forwarded);
  }
  if (!has_body_ || session_.request_parser().is_done()) {
    // The exchange ends when the answer is complete; an answer that came first ended it already.
    request_ = RequestSide::Sent;
    return;
  }
  PumpRequestBody();
}

// The body kept for a repeat leaves the client's buffer once no repeat can come (the answer has
// begun, or the exchange ends): the next request starts behind it.
void Exchange::ReleaseKeptBody() {
  if (!body_kept_) return;
  body_kept_ = false;
  session_.input().Consume(body_here_);
}

void Exchange::PumpRequestBody() {
  assert(request_ == RequestSide::Sending);
  bool bad = false;
  const std::size_t n = ParseRequestBody(bad);
  if (bad) {
    if (log::Enabled(log::Level::Debug)) log::Debug("bad request body while relaying", {{"target", TargetURL()}});
    Abort();
    return;
  }
  ByteBuffer& in = session_.input();
  if (n > 0) {
    asio::async_write(upstream_->socket, asio::const_buffer(in.data(), n),
                      Guarded([this, n](const error_code& ec, std::size_t) {
                        if (ec) return UpstreamFailed(ec, "could not send request body to target");
                        OnRequestWritten(n);
                      }));
    return;
  }
  if (session_.request_parser().is_done()) {
    OnRequestWritten(0);
    return;
  }
  if (in.Prepare().size() == 0) in.Grow(in.capacity() * 2);  // an unfinished chunk header fills it
  session_.socket().async_read_some(in.Prepare(), Guarded([this](const error_code& ec, std::size_t n) {
                                      if (ec) {
                                        if (log::Enabled(log::Level::Debug)) {
                                          log::Debug("client went away while sending a relayed body",
                                                     {{"err", ec.message()}});
                                        }
                                        return Abort();
                                      }
                                      session_.input().Commit(n);
                                      PumpRequestBody();
                                    }));
}

// ---- The response side

void Exchange::ReadResponse() {
  const auto space = buffer_.Prepare();
  if (space.size() == 0) {
    // Only an absurd head or chunk header fills the whole buffer without the parser taking any.
    if (HeadSent()) return UpstreamFailed(asio::error::message_size, "response piece too large");
    BadGateway("response head too large", TargetURL());
    return;
  }
  upstream_->socket.async_read_some(space, Guarded([this](const error_code& ec, std::size_t n) {
                                      OnResponseRead(ec, n);
                                    }));
}

void Exchange::OnResponseRead(const error_code& ec, std::size_t n) {
  if (ec) {
    // A body that lasts until the target closes ends here.
    if (ec == asio::error::eof && response_ == ResponseSide::Streaming && answer_.FinishAtClose()) {
      ResponseComplete();
      return;
    }
    UpstreamFailed(ec, HeadSent() ? "target closed mid-response" : "could not read response from target");
    return;
  }
  buffer_.Commit(n);
  if (!received_) {
    received_ = true;
    if (request_ == RequestSide::Sent) ReleaseKeptBody();
  }
  OnResponseBytes();
}

// New bytes from the target: a head to parse first, or more of the body.
void Exchange::OnResponseBytes() {
  if (response_ != ResponseSide::AwaitingHead) {
    ForwardBody();
    return;
  }
  std::size_t length = 0;
  error_code ec;
  switch (answer_.Parse(buffer_.view(), length, ec)) {
    case HeadVerdict::NeedMore:
      if (buffer_.Full()) return BadGateway("response head too large", TargetURL());
      return ReadResponse();
    case HeadVerdict::Malformed:
      return BadGateway("malformed response from target", ec.message());
    case HeadVerdict::SwitchProtocols:
      if (!upgrade_) return BadGateway("unrequested protocol switch from target", TargetURL());
      return SwitchProtocols(length);
    case HeadVerdict::Interim:
      return PassInterim(length);
    case HeadVerdict::Final:
      client_close_ = !session_.keep_alive() || answer_.EndsAtClose();
      answer_.WriteClientHead(client_head_, client_close_, session_.request_head().version,
                              session_.thread().date.Now());
      buffer_.Consume(length);
      response_ = ResponseSide::HeadReady;
      return ForwardBody();
  }
}

// An interim answer (100 Continue, 103 Early Hints) goes on ahead of the final one; a 1.0 client
// would not understand it and never sees it.
void Exchange::PassInterim(std::size_t head_length) {
  assert(response_ == ResponseSide::AwaitingHead);
  buffer_.Consume(head_length);
  const int client_version = session_.request_head().version;
  if (client_version == 10) {
    OnResponseBytes();
    return;
  }
  answer_.WriteClientHead(client_head_, false, client_version, {});
  response_ = ResponseSide::Interim;
  asio::async_write(session_.socket(), asio::buffer(client_head_),
                    Guarded([this](const error_code& ec, std::size_t) {
                      if (ec) return Abort();
                      response_ = ResponseSide::AwaitingHead;
                      if (buffer_.size() > 0) return OnResponseBytes();
                      ReadResponse();
                    }));
}

void Exchange::SwitchProtocols(std::size_t head_length) {
  assert(response_ == ResponseSide::AwaitingHead);
  answer_.WriteClientHead(client_head_, false, session_.request_head().version, session_.thread().date.Now());
  buffer_.Consume(head_length);
  response_ = ResponseSide::Switching;
  asio::async_write(session_.socket(), asio::buffer(client_head_),
                    Guarded([this](const error_code& ec, std::size_t) {
                      if (ec) return Abort();
                      StartTunnel();
                    }));
}

// Both sockets move to a tunnel; the exchange ends and the session with it.
void Exchange::StartTunnel() {
  assert(response_ == ResponseSide::Switching);
  auto tunnel = std::make_shared<Tunnel>(session_.TakeSocket(), std::move(upstream_->socket), activity_);
  tunnel->Start(session_.input().view(), buffer_.view());
  ++attempt_;
  request_ = RequestSide::Idle;
  response_ = ResponseSide::Idle;
  upstream_.reset();
  ReleaseBuffer();
}

// Whatever the parser accepts of the buffered bytes is body, passed on as it came (chunk framing
// included); bytes it leaves are an unfinished piece and wait for more. The final head leaves
// with the first body bytes in one write.
void Exchange::ForwardBody() {
  assert(response_ == ResponseSide::HeadReady || response_ == ResponseSide::Streaming);
  error_code ec;
  const std::size_t n = answer_.TakeBody(buffer_.view(), ec);
  if (ec) {
    if (!HeadSent()) return BadGateway("malformed response from target", ec.message());
    return UpstreamFailed(ec, "malformed response body from target");
  }
  if (HeadSent() && n == 0) {
    if (answer_.complete()) return ResponseComplete();
    return ReadResponse();
  }
  const bool with_head = !HeadSent();
  response_ = ResponseSide::Streaming;
  const std::array<asio::const_buffer, 2> buffers{
      with_head ? asio::buffer(client_head_) : asio::const_buffer(), asio::const_buffer(buffer_.data(), n)};
  asio::async_write(session_.socket(), buffers, Guarded([this, n](const error_code& ec, std::size_t) {
                      OnBodyWritten(ec, n);
                    }));
}

void Exchange::OnBodyWritten(const error_code& ec, std::size_t forwarded) {
  assert(response_ == ResponseSide::Streaming);
  if (ec) {
    if (log::Enabled(log::Level::Debug)) {
      log::Debug("client went away during a relayed response", {{"err", ec.message()}});
    }
    Abort();
    return;
  }
  buffer_.Consume(forwarded);
  if (answer_.complete()) {
    ResponseComplete();
    return;
  }
  ReadResponse();
}

void Exchange::ResponseComplete() {
  assert(response_ == ResponseSide::Streaming);
  response_ = ResponseSide::Done;
  if (request_ != RequestSide::Sent) {
    // The target answered before taking the whole request: the rest of it can no longer be
    // told apart from a next request, so both connections end here.
    client_close_ = true;
    ++attempt_;  // the request side's pending read or write is dropped when it completes
  }
  Finish();
}

// ---- Waiting for a target that is not listening yet

// The connection was refused, or closed or reset before any byte of an answer: a target still
// starting looks like this. The request waits and tries again when it can be sent again as it
// stands; otherwise, or once the start-up window has passed, the client gets a 502 and the
// application hears of the unreachable target.
void Exchange::TargetUnreachable(const error_code& ec, std::string_view what) {
  if (MayRetry(ec)) {
    const auto now = steady_clock::now();
    if (unreachable_since_ == steady_clock::time_point{}) {
      unreachable_since_ = now;
      backoff_ = kFirstBackoff;
      if (log::Enabled(log::Level::Debug)) {
        log::Debug("target not answering yet; the request waits", {{"target", TargetURL()}, {"err", ec.message()}});
      }
    }
    if (now - unreachable_since_ < session_.thread().shared.options.relay_start_window) {
      HoldForRetry();
      return;
    }
  }
  const bool unreachable = ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
                           ec == asio::error::eof || ec == asio::error::broken_pipe ||
                           ec == asio::error::connection_aborted;
  if (unreachable) ReportUnreachable();
  BadGateway(what, ec.message());
}

// A repeat is safe when the request can go out again unchanged and the target has not seen it, or
// saw it on a connection it then dropped and the method may be repeated.
bool Exchange::MayRetry(const error_code& ec) const {
  if (!replayable_ || received_) return false;
  if (ec == asio::error::connection_refused) return true;
  const bool dropped = ec == asio::error::connection_reset || ec == asio::error::eof ||
                       ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
  return dropped && (request_ == RequestSide::Connecting || idempotent_);
}

void Exchange::HoldForRetry() {
  ++attempt_;  // whatever the failed connection still has pending is dropped
  CloseUpstream();
  ReleaseBuffer();
  answer_.Reset(head_request_);
  request_ = RequestSide::Connecting;
  response_ = ResponseSide::AwaitingHead;
  const auto left = session_.thread().shared.options.relay_start_window -
                    std::chrono::duration_cast<milliseconds>(steady_clock::now() - unreachable_since_);
  hold_.expires_after(std::min(backoff_, std::max(left, milliseconds(1))));
  backoff_ = std::min(backoff_ * 2, kLongestBackoff);
  hold_.async_wait(Guarded([this](const error_code& ec) {
    if (!ec) RetryConnect();
  }));
  WatchClient();
}

// Nothing is read from the client while its request waits; a readable socket is either the end of
// the connection (the client left: the wait ends at once) or the client's next request, which stays
// where it is until this one is answered.
void Exchange::WatchClient() {
  session_.socket().async_wait(tcp::socket::wait_read,
                               Guarded([this](const error_code& ec) { OnClientReadable(ec); }));
}

void Exchange::OnClientReadable(const error_code& ec) {
  if (ec == asio::error::operation_aborted) return;
  if (!ec) {
    char byte = 0;
    const ssize_t n = ::recv(session_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;  // pipelined bytes: the timer goes on alone
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return WatchClient();
  }
  if (log::Enabled(log::Level::Debug)) {
    log::Debug("client went away while its request waited for the target", {{"target", TargetURL()}});
  }
  Abort();
}

void Exchange::RetryConnect() {
  assert(request_ == RequestSide::Connecting);
  ++attempt_;  // the client watch's cancellation below completes as a stale one
  error_code ignored;
  session_.socket().cancel(ignored);
  reused_ = false;
  Connect();
}

// The application may look into a target that cannot be reached (an environment that stopped).
void Exchange::ReportUnreachable() {
  try {
    session_.thread().shared.app.RelayTargetUnreachable(RequestTarget(), host_, port_);
  } catch (const std::exception& e) {
    log::Error("reporting an unreachable relay target failed", {{"err", e.what()}});
  }
}

// The request's path and query, from the head that went to the target ("GET /_/7/ HTTP/1.1").
std::string_view Exchange::RequestTarget() const {
  const std::string_view line = request_head_;
  const auto start = line.find(' ');
  if (start == std::string_view::npos) return {};
  const auto end = line.find(' ', start + 1);
  return line.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
}

// ---- Endings

void Exchange::Finish() {
  assert(response_ == ResponseSide::Done);
  const bool reusable = request_ == RequestSide::Sent && answer_.ConnectionReusable() && buffer_.size() == 0;
  if (reusable) {
    session_.thread().upstreams.Put(std::move(upstream_));
  } else if (upstream_) {
    error_code ec;
    upstream_->socket.close(ec);
  }
  upstream_.reset();
  ReleaseBuffer();
  request_ = RequestSide::Idle;
  response_ = ResponseSide::Idle;
  session_.ExchangeDone(client_close_);
}

void Exchange::UpstreamFailed(const error_code& ec, std::string_view what) {
  if (response_ == ResponseSide::Idle) return;
  if (response_ == ResponseSide::AwaitingHead && reused_ && !received_ && replayable_ && !retried_) {
    // A pooled connection the target had already closed: the request went nowhere, try once more
    // on a fresh connection.
    error_code ignored;
    upstream_->socket.close(ignored);
    upstream_.reset();
    ++attempt_;
    retried_ = true;
    reused_ = false;
    answer_.Reset(head_request_);
    buffer_.Consume(buffer_.size());
    request_ = RequestSide::Connecting;
    Connect();
    return;
  }
  if (response_ == ResponseSide::AwaitingHead && !received_) {
    TargetUnreachable(ec, what);
    return;
  }
  if (!HeadSent()) {
    BadGateway(what, ec.message());
    return;
  }
  log::Error("relay to environment broke off", {{"target", TargetURL()}, {"err", ec.message()}, {"reason", what}});
  Abort();
}

void Exchange::BadGateway(std::string_view what, const std::string& detail) {
  log::Error("could not relay request to environment", {{"target", TargetURL()}, {"err", detail}, {"reason", what}});
  DropUpstream();
  ReleaseKeptBody();
  session_.AnswerBadGateway();
}

void Exchange::Abort() {
  DropUpstream();
  session_.Close();
}

// Ends the exchange's use of its target connection: the connection is closed rather than pooled,
// and late completions of the old attempt do nothing.
void Exchange::DropUpstream() {
  ++attempt_;
  request_ = RequestSide::Idle;
  response_ = ResponseSide::Idle;
  if (unreachable_since_ != steady_clock::time_point{}) hold_.cancel();
  CloseUpstream();
  ReleaseBuffer();
}

void Exchange::CloseUpstream() {
  if (!upstream_) return;
  error_code ec;
  upstream_->socket.close(ec);
  upstream_.reset();
}

void Exchange::ReleaseBuffer() {
  if (buffer_.Allocated()) session_.thread().relay_buffers.Put(buffer_.Release());
}

}  // namespace tessivar::http::relay
