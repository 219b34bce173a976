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
// The wait between asking the application again for a target it is still finding: a route rebuilt
// in a few milliseconds costs the user no more, a slow one costs four asks a second.
constexpr milliseconds kFirstRouteAsk{10};
constexpr milliseconds kLongestRouteAsk{250};

Exchange::Exchange(Session& session) : session_(session), hold_(session.thread().io) {}

template <typename Handler>
auto Exchange::Guarded(Handler handler) {
  return [this, keep = session_.shared_from_this(), attempt = state_.attempt.id, handler = std::move(handler)](
             auto&&... args) mutable {
    if (attempt != state_.attempt.id) return;  // a completion of an attempt that has ended
    handler(std::forward<decltype(args)>(args)...);
  };
}

std::string Exchange::TargetURL() const { return "http://" + state_.host + ":" + state_.port; }

// The one step that moves an exchange on. Completions still pending from before do nothing, the
// target connection (unless pooled already) is closed and the buffer goes back to the thread.
void Exchange::Restart(Next next) {
  const std::uint64_t id = state_.attempt.id + 1;
  if (state_.unreachable_since != steady_clock::time_point{} || state_.route_wait_since != steady_clock::time_point{}) {
    hold_.cancel();
  }
  CloseUpstream();
  ReleaseBuffer();
  switch (next) {
    case Next::Request:
    case Next::Idle:
      state_ = State{};
      break;
    case Next::Retry:
      state_.attempt = Attempt{};
      answer_.Reset(state_.head_request);
      break;
  }
  state_.attempt.id = id;
  if (next != Next::Idle) {
    state_.attempt.request = RequestSide::Connecting;
    state_.attempt.response = ResponseSide::AwaitingHead;
  }
}

// ---- The request side

void Exchange::Start(Target target) {
  assert(state_.attempt.request == RequestSide::Idle && state_.attempt.response == ResponseSide::Idle &&
         "one exchange at a time");
  Restart(Next::Request);
  State& st = state_;
  st.host = std::move(target.host);
  st.port = std::move(target.port);
  st.activity = target.activity;
  const Head& head = session_.request_head();
  HeadParser<true>& parser = session_.request_parser();
  st.has_body = !parser.is_done();
  st.upgrade = parser.upgrade();
  st.head_request = head.verb == bhttp::verb::head;
  switch (head.verb) {
    case bhttp::verb::get:
    case bhttp::verb::head:
    case bhttp::verb::options:
    case bhttp::verb::put:
    case bhttp::verb::delete_:
    case bhttp::verb::trace:
      st.idempotent = true;
      break;
    default:
      st.idempotent = false;
  }
  answer_.Reset(st.head_request);
  const PortalCookies& portal = session_.thread().shared.options.portal_cookies;
  answer_.SetPortalCookies(&portal);
  WriteRequestHead(request_head_, head, st.host, st.port, st.upgrade, portal, target.authorization, target.cookie);
  session_.input().Consume(session_.request_head_length());
  // The part of the body already here leaves with the head. When that is all of it, the request
  // can be sent again as it stands, so it stays in the buffer until the answer begins.
  if (st.has_body) {
    bool bad = false;
    st.body_here = ParseRequestBody(bad);
    if (bad) {
      Abort(bhttp::error::bad_chunk, "bad request body while relaying");
      return;
    }
    st.body_kept = parser.is_done();
  }
  st.replayable = !st.has_body || st.body_kept;
  if (auto upstream = session_.thread().upstreams.Take(st.host, st.port)) {
    upstream_ = std::move(upstream);
    st.attempt.reused = true;
    SendRequest();
    return;
  }
  Connect();
}

void Exchange::Connect() {
  assert(state_.attempt.request == RequestSide::Connecting);
  const std::string& port_text = state_.port;
  unsigned short port = 0;
  const auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || end != port_text.data() + port_text.size() || port == 0) {
    BadGateway("invalid target port", port_text);
    return;
  }
  std::string_view host = state_.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    ConnectTo({tcp::endpoint(address, port)}, 0);
    return;
  }
  // A name: Asio's resolver runs the lookup on its own thread, never on this one.
  session_.thread().resolver.async_resolve(
      std::string(host), port_text, Guarded([this](const error_code& ec, tcp::resolver::results_type results) {
        if (ec) return BadGateway("could not resolve target", ec.message());
        std::vector<tcp::endpoint> endpoints;
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        ConnectTo(std::move(endpoints), 0);
      }));
}

void Exchange::ConnectTo(std::vector<tcp::endpoint> endpoints, std::size_t index) {
  assert(state_.attempt.request == RequestSide::Connecting);
  if (index >= endpoints.size()) {
    BadGateway("could not resolve target", "no address");
    return;
  }
  const tcp::endpoint endpoint = endpoints[index];
  auto upstream = std::make_shared<Upstream>(session_.thread().io);
  upstream->host = state_.host;
  upstream->port = state_.port;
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
  assert(state_.attempt.request == RequestSide::Connecting);
  state_.attempt.request = RequestSide::Sending;
  BufferPool& pool = session_.thread().relay_buffers;
  if (!buffer_.Allocated()) buffer_.Adopt(pool.Get(), pool.block_size());
  // The head and whatever part of the body is already here leave in one write.
  const std::size_t body = state_.body_here;
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(request_head_),
                                                  asio::const_buffer(session_.input().data(), body)};
  asio::async_write(upstream_->socket, buffers, Guarded([this, body](const error_code& ec, std::size_t) {
                      if (ec) return UpstreamFailed(ec, "could not send request to target");
                      OnRequestWritten(body);
                    }));
  ReadResponse();
}

void Exchange::OnRequestWritten(std::size_t forwarded) {
  assert(state_.attempt.request == RequestSide::Sending);
  if (state_.body_kept) {
    if (state_.attempt.received) ReleaseKeptBody();
  } else {
    session_.input().Consume(forwarded);
  }
  if (!state_.has_body || session_.request_parser().is_done()) {
    // The exchange ends when the answer is complete; an answer that came first ended it already.
    state_.attempt.request = RequestSide::Sent;
    return;
  }
  PumpRequestBody();
}

// The body kept for a repeat leaves the client's buffer once no repeat can come (the answer has
// begun, or the exchange ends): the next request starts behind it.
void Exchange::ReleaseKeptBody() {
  if (!state_.body_kept) return;
  state_.body_kept = false;
  session_.input().Consume(state_.body_here);
}

void Exchange::PumpRequestBody() {
  assert(state_.attempt.request == RequestSide::Sending);
  bool bad = false;
  const std::size_t n = ParseRequestBody(bad);
  if (bad) {
    Abort(bhttp::error::bad_chunk, "bad request body while relaying");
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
                                      if (ec) return Abort(ec, "client went away while sending a relayed body");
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
    if (ec == asio::error::eof && state_.attempt.response == ResponseSide::Streaming && answer_.FinishAtClose()) {
      ResponseComplete();
      return;
    }
    UpstreamFailed(ec, HeadSent() ? "target closed mid-response" : "could not read response from target");
    return;
  }
  buffer_.Commit(n);
  if (!state_.attempt.received) {
    state_.attempt.received = true;
    if (state_.attempt.request == RequestSide::Sent) ReleaseKeptBody();
  }
  OnResponseBytes();
}

// New bytes from the target: a head to parse first, or more of the body.
void Exchange::OnResponseBytes() {
  if (state_.attempt.response != ResponseSide::AwaitingHead) {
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
      if (!state_.upgrade) return BadGateway("unrequested protocol switch from target", TargetURL());
      return SwitchProtocols(length);
    case HeadVerdict::Interim:
      return PassInterim(length);
    case HeadVerdict::Final:
      state_.client_close = !session_.keep_alive() || answer_.EndsAtClose();
      answer_.WriteClientHead(client_head_, state_.client_close, session_.request_head().version,
                              session_.thread().date.Now());
      buffer_.Consume(length);
      state_.attempt.response = ResponseSide::HeadReady;
      return ForwardBody();
  }
}

// An interim answer (100 Continue, 103 Early Hints) goes on ahead of the final one; a 1.0 client
// would not understand it and never sees it.
void Exchange::PassInterim(std::size_t head_length) {
  assert(state_.attempt.response == ResponseSide::AwaitingHead);
  buffer_.Consume(head_length);
  const int client_version = session_.request_head().version;
  if (client_version == 10) {
    OnResponseBytes();
    return;
  }
  answer_.WriteClientHead(client_head_, false, client_version, {});
  state_.attempt.response = ResponseSide::Interim;
  asio::async_write(session_.socket(), asio::buffer(client_head_),
                    Guarded([this](const error_code& ec, std::size_t) {
                      if (ec) return Abort(ec, "client went away during an interim answer");
                      state_.attempt.response = ResponseSide::AwaitingHead;
                      if (buffer_.size() > 0) return OnResponseBytes();
                      ReadResponse();
                    }));
}

void Exchange::SwitchProtocols(std::size_t head_length) {
  assert(state_.attempt.response == ResponseSide::AwaitingHead);
  answer_.WriteClientHead(client_head_, false, session_.request_head().version, session_.thread().date.Now());
  buffer_.Consume(head_length);
  state_.attempt.response = ResponseSide::Switching;
  asio::async_write(session_.socket(), asio::buffer(client_head_),
                    Guarded([this](const error_code& ec, std::size_t) {
                      if (ec) return Abort(ec, "client went away while switching protocols");
                      StartTunnel();
                    }));
}

// Both sockets move to a tunnel; the exchange ends and the session with it.
void Exchange::StartTunnel() {
  assert(state_.attempt.response == ResponseSide::Switching);
  session_.thread().tunnels.Open(session_.TakeSocket(), std::move(upstream_->socket), state_.activity,
                                 session_.input().view(), buffer_.view());
  Restart(Next::Idle);
}

// Whatever the parser accepts of the buffered bytes is body, passed on as it came (chunk framing
// included); bytes it leaves are an unfinished piece and wait for more. The final head leaves
// with the first body bytes in one write.
void Exchange::ForwardBody() {
  assert(state_.attempt.response == ResponseSide::HeadReady || state_.attempt.response == ResponseSide::Streaming);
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
  state_.attempt.response = ResponseSide::Streaming;
  const std::array<asio::const_buffer, 2> buffers{
      with_head ? asio::buffer(client_head_) : asio::const_buffer(), asio::const_buffer(buffer_.data(), n)};
  asio::async_write(session_.socket(), buffers, Guarded([this, n](const error_code& ec, std::size_t) {
                      OnBodyWritten(ec, n);
                    }));
}

void Exchange::OnBodyWritten(const error_code& ec, std::size_t forwarded) {
  assert(state_.attempt.response == ResponseSide::Streaming);
  if (ec) return Abort(ec, "client went away during a relayed response");
  buffer_.Consume(forwarded);
  if (answer_.complete()) {
    ResponseComplete();
    return;
  }
  ReadResponse();
}

void Exchange::ResponseComplete() {
  assert(state_.attempt.response == ResponseSide::Streaming);
  state_.attempt.response = ResponseSide::Done;
  // The target answered before taking the whole request: the rest of it can no longer be told
  // apart from a next request, so both connections end here (Finish drops the request side's
  // pending read or write).
  if (state_.attempt.request != RequestSide::Sent) state_.client_close = true;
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
    if (state_.unreachable_since == steady_clock::time_point{}) {
      state_.unreachable_since = now;
      state_.backoff = kFirstBackoff;
      log::Debug("target not answering yet; the request waits",
                 [&] { return log::FieldList{{"target", TargetURL()}, {"err", ec.message()}}; });
    }
    if (now - state_.unreachable_since < session_.thread().shared.options.relay_start_window) {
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
  if (!state_.replayable || state_.attempt.received) return false;
  if (ec == asio::error::connection_refused) return true;
  const bool dropped = ec == asio::error::connection_reset || ec == asio::error::eof ||
                       ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
  return dropped && (state_.attempt.request == RequestSide::Connecting || state_.idempotent);
}

void Exchange::HoldForRetry() {
  Restart(Next::Retry);  // whatever the failed connection still has pending is dropped
  const auto left = session_.thread().shared.options.relay_start_window -
                    std::chrono::duration_cast<milliseconds>(steady_clock::now() - state_.unreachable_since);
  hold_.expires_after(std::min(state_.backoff, std::max(left, milliseconds(1))));
  state_.backoff = std::min(state_.backoff * 2, kLongestBackoff);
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
  Abort(ec ? ec : error_code(asio::error::eof), "client went away while its request waited for the target");
}

void Exchange::RetryConnect() {
  assert(state_.attempt.request == RequestSide::Connecting);
  Restart(Next::Retry);  // the client watch's cancellation below completes as a stale one
  error_code ignored;
  session_.socket().cancel(ignored);
  Connect();
}

// ---- Waiting for the application to name the target

// Nothing of the request is read or consumed while it waits, so the session's head stays as it
// was for the next ask; the hold timer and the client watch are the ones a target still starting
// uses, and a client that leaves ends the wait at once.
bool Exchange::HoldForRoute(bool again) {
  assert(state_.attempt.request == RequestSide::Idle && state_.attempt.response == ResponseSide::Idle);
  const auto now = steady_clock::now();
  const milliseconds bound = session_.thread().shared.options.relay_route_wait;
  if (!again || state_.route_wait_since == steady_clock::time_point{}) {
    state_.route_wait_since = now;
    state_.backoff = kFirstRouteAsk;
  }
  const auto waited = std::chrono::duration_cast<milliseconds>(now - state_.route_wait_since);
  if (waited >= bound) {
    Restart(Next::Idle);
    return false;
  }
  hold_.expires_after(std::min(state_.backoff, bound - waited));
  state_.backoff = std::min(state_.backoff * 2, kLongestRouteAsk);
  hold_.async_wait(Guarded([this](const error_code& ec) {
    if (!ec) AskRouteAgain();
  }));
  WatchClient();
  return true;
}

void Exchange::AskRouteAgain() {
  const auto since = state_.route_wait_since;
  const auto backoff = state_.backoff;
  Restart(Next::Idle);  // the client watch's cancellation below completes as a stale one
  state_.route_wait_since = since;
  state_.backoff = backoff;
  error_code ignored;
  session_.socket().cancel(ignored);
  session_.AskRouteAgain();
}

// The application may look into a target that cannot be reached (an environment that stopped).
void Exchange::ReportUnreachable() {
  try {
    session_.thread().shared.app.RelayTargetUnreachable(RequestTarget(), state_.host, state_.port);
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
  assert(state_.attempt.response == ResponseSide::Done);
  const bool reusable =
      state_.attempt.request == RequestSide::Sent && answer_.ConnectionReusable() && buffer_.size() == 0;
  if (reusable) session_.thread().upstreams.Put(std::move(upstream_));
  const bool close = state_.client_close;
  Restart(Next::Idle);
  session_.ExchangeDone(close);
}

void Exchange::UpstreamFailed(const error_code& ec, std::string_view what) {
  const Attempt& attempt = state_.attempt;
  if (attempt.response == ResponseSide::Idle) return;
  if (attempt.response == ResponseSide::AwaitingHead && attempt.reused && !attempt.received && state_.replayable &&
      !state_.retried) {
    // A pooled connection the target had already closed: the request went nowhere, try once more
    // on a fresh connection.
    Restart(Next::Retry);
    state_.retried = true;
    Connect();
    return;
  }
  if (attempt.response == ResponseSide::AwaitingHead && !attempt.received) {
    TargetUnreachable(ec, what);
    return;
  }
  if (!HeadSent()) {
    BadGateway(what, ec.message());
    return;
  }
  log::Error("relay to environment broke off", {{"target", TargetURL()}, {"err", ec.message()}, {"reason", what}});
  Abort(ec, what);
}

void Exchange::BadGateway(std::string_view what, const std::string& detail) {
  log::Error("could not relay request to environment", {{"target", TargetURL()}, {"err", detail}, {"reason", what}});
  ReleaseKeptBody();
  Restart(Next::Idle);
  session_.AnswerBadGateway();
}

// The exchange ends with the connection: the target connection is closed rather than pooled.
void Exchange::Abort(const error_code& ec, std::string_view what) {
  Restart(Next::Idle);
  session_.Fail(ec, what);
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
