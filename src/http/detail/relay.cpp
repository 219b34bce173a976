// The relay: a request whose decision is Relay goes to its target over a pooled keep-alive
// connection, with bodies streamed both ways as raw bytes (the parsers only find where each message
// ends), and a protocol upgrade turns both connections into a tunnel.
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include "http/detail/session.hpp"
#include "http/header_text.hpp"
#include "http/query.hpp"
#include "support/log.hpp"

namespace tessivar::http::detail {

namespace {

// Fields that describe one connection rather than the message, never passed on. Upgrade and
// Connection are written again for a protocol upgrade; Transfer-Encoding travels with the raw body
// it describes; Trailer announces trailers that travel with that body too.
bool IsHopByHop(bhttp::field id) {
  switch (id) {
    case bhttp::field::connection:
    case bhttp::field::keep_alive:
    case bhttp::field::proxy_connection:
    case bhttp::field::te:
    case bhttp::field::upgrade:
    case bhttp::field::proxy_authenticate:
    case bhttp::field::proxy_authorization:
      return true;
    default:
      return false;
  }
}

// What the browser says about the way it came is not passed on, and nothing is added in its place.
bool IsForwardingInfo(const HeadField& f) {
  if (f.id == bhttp::field::forwarded) return true;
  if (f.id != bhttp::field::unknown || f.name.size() < 15) return false;
  return EqualsIgnoreCase(f.name, "X-Forwarded-For") || EqualsIgnoreCase(f.name, "X-Forwarded-Host") ||
         EqualsIgnoreCase(f.name, "X-Forwarded-Proto");
}

// Fields a Connection header names are hop-by-hop too, except the ones that frame the message:
// dropping those would let a client make the target read the body as another request.
bool NamedByConnection(const Head& head, const HeadField& f) {
  if (f.id == bhttp::field::content_length || f.id == bhttp::field::transfer_encoding ||
      f.id == bhttp::field::host) {
    return false;
  }
  for (const HeadField& c : head.fields) {
    if (c.id == bhttp::field::connection && HasToken(c.value, f.name)) return true;
  }
  return false;
}

bool HasConnectionField(const Head& head) {
  for (const HeadField& f : head.fields) {
    if (f.id == bhttp::field::connection) return true;
  }
  return false;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

void AppendStatus(std::string& out, int status) {
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status);
  out.append(digits, end);
}

// The path and query of a request target; an absolute-form target loses its scheme and authority.
std::string_view PathAndQuery(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return target;
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return target;
  const auto path = target.find_first_of("/?", scheme + 3);
  return path == std::string_view::npos ? std::string_view("/") : target.substr(path);
}

}  // namespace

// ---- UpstreamPool

std::shared_ptr<Upstream> UpstreamPool::Take(std::string_view host, std::string_view port) {
  for (Target& target : targets_) {
    if (target.host != host || target.port != port || target.idle.empty()) continue;
    std::shared_ptr<Upstream> upstream = std::move(target.idle.back());
    target.idle.pop_back();
    --total_;
    upstream->idle = false;
    ++upstream->watch;
    error_code ec;
    upstream->socket.cancel(ec);  // ends the idle watch; its handler sees the changed `watch`
    return upstream;
  }
  return nullptr;
}

void UpstreamPool::Put(std::shared_ptr<Upstream> upstream) {
  Target* slot = nullptr;
  for (Target& target : targets_) {
    if (target.host == upstream->host && target.port == upstream->port) {
      slot = &target;
      break;
    }
  }
  if (slot == nullptr) {
    // Reuse the entry of a target that has no idle connection left before adding one.
    for (Target& target : targets_) {
      if (target.idle.empty()) {
        slot = &target;
        slot->host = upstream->host;
        slot->port = upstream->port;
        break;
      }
    }
  }
  if (slot == nullptr) slot = &targets_.emplace_back(Target{upstream->host, upstream->port, {}});
  if (slot->idle.size() >= kIdlePerTarget || total_ >= kIdlePerThread) {
    error_code ec;
    upstream->socket.close(ec);
    return;
  }
  upstream->idle = true;
  ++upstream->watch;
  slot->idle.push_back(upstream);
  ++total_;
  Watch(upstream);
}

void UpstreamPool::Watch(const std::shared_ptr<Upstream>& upstream) {
  const std::uint64_t watch = upstream->watch;
  upstream->socket.async_read_some(
      asio::buffer(&upstream->probe, 1), [this, upstream, watch](const error_code& ec, std::size_t) {
        if (ec == asio::error::operation_aborted && upstream->watch != watch) return;  // taken
        // The target closed the connection or sent bytes nobody asked for: it cannot be reused.
        if (upstream->idle && upstream->watch == watch) {
          Drop(upstream);
        } else {
          // Already handed out: make its exchange fail (and retry) rather than read a stray byte.
          error_code ignored;
          upstream->socket.close(ignored);
        }
      });
}

void UpstreamPool::Drop(const std::shared_ptr<Upstream>& upstream) {
  for (Target& target : targets_) {
    auto it = std::find(target.idle.begin(), target.idle.end(), upstream);
    if (it == target.idle.end()) continue;
    target.idle.erase(it);
    --total_;
    break;
  }
  upstream->idle = false;
  error_code ec;
  upstream->socket.close(ec);
}

// ---- Relaying a request

std::string Session::TargetURL() const { return "http://" + relay_.host + ":" + relay_.port; }

void Session::StartRelay(std::string host, std::string port) {
  Relay& r = relay_;
  ++r.attempt;
  r.host = std::move(host);
  r.port = std::move(port);
  r.active = true;
  r.reused = r.retried = r.request_done = r.response_done = r.head_sent = r.received = false;
  r.client_close = false;
  r.scan = 0;
  r.parser.reset();
  r.request_body = !parser_->is_done();
  r.upgrade = parser_->upgrade();
  r.head_request = head_.verb == bhttp::verb::head;
  BuildOutboundHead();
  in_.Consume(head_length_);
  if (auto upstream = thread_.upstreams.Take(r.host, r.port)) {
    r.upstream = std::move(upstream);
    r.reused = true;
    SendRequest();
    return;
  }
  Connect();
}

void Session::BuildOutboundHead() {
  out_.clear();
  out_ += head_.method;
  out_ += ' ';
  const std::string_view target = PathAndQuery(head_.target);
  const auto question = target.find('?');
  std::string cleaned;
  if (question != std::string_view::npos && CleanQuery(target.substr(question + 1), cleaned)) {
    out_ += target.substr(0, cleaned.empty() ? question : question + 1);
    out_ += cleaned;
  } else {
    out_ += target;
  }
  // A 1.0 client is relayed as 1.0, so the target answers in a form that client can read.
  out_ += head_.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  const bool check_named = HasConnectionField(head_);
  bool has_host = false;
  bool trailers = false;
  std::string_view upgrade;
  for (const HeadField& f : head_.fields) {
    if (f.id == bhttp::field::te) trailers = trailers || HasToken(f.value, "trailers");
    if (f.id == bhttp::field::upgrade) upgrade = f.value;
    if (IsHopByHop(f.id) || IsForwardingInfo(f)) continue;
    if (check_named && NamedByConnection(head_, f)) continue;
    has_host = has_host || f.id == bhttp::field::host;
    AppendField(out_, f.name, f.value);
  }
  if (!has_host) AppendField(out_, "Host", relay_.host + ":" + relay_.port);
  if (trailers) out_ += "TE: trailers\r\n";
  if (relay_.upgrade) {
    out_ += "Connection: Upgrade\r\n";
    AppendField(out_, "Upgrade", upgrade);
  }
  out_ += "\r\n";
}

void Session::Connect() {
  Relay& r = relay_;
  unsigned short port = 0;
  const auto [end, perr] = std::from_chars(r.port.data(), r.port.data() + r.port.size(), port);
  if (perr != std::errc() || end != r.port.data() + r.port.size() || port == 0) {
    RespondBadGateway("invalid target port", r.port);
    return;
  }
  std::string_view host = r.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    ConnectTo({tcp::endpoint(address, port)}, 0);
    return;
  }
  // A name: Asio's resolver runs the lookup on its own thread, never on this one.
  thread_.resolver.async_resolve(
      std::string(host), r.port,
      [self = shared_from_this(), attempt = r.attempt](const error_code& ec, tcp::resolver::results_type results) {
        if (self->relay_.attempt != attempt) return;
        if (ec) return self->RespondBadGateway("could not resolve target", ec.message());
        std::vector<tcp::endpoint> endpoints;
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        self->ConnectTo(std::move(endpoints), 0);
      });
}

void Session::ConnectTo(std::vector<tcp::endpoint> endpoints, std::size_t index) {
  Relay& r = relay_;
  if (index >= endpoints.size()) {
    RespondBadGateway("could not resolve target", "no address");
    return;
  }
  const tcp::endpoint endpoint = endpoints[index];
  auto upstream = std::make_shared<Upstream>(thread_.io);
  upstream->host = r.host;
  upstream->port = r.port;
  // Opened here rather than by Asio so that child processes never inherit it.
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  error_code ec;
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    upstream->socket.assign(endpoint.protocol(), fd, ec);
  }
  if (ec) {
    RespondBadGateway("could not reach target", ec.message());
    return;
  }
  upstream->socket.set_option(tcp::no_delay(true), ec);
  r.upstream = upstream;
  upstream->socket.async_connect(
      endpoint, [self = shared_from_this(), attempt = r.attempt, endpoints = std::move(endpoints),
                 index](const error_code& ec) mutable {
        Relay& r = self->relay_;
        if (r.attempt != attempt) return;
        if (ec) {
          if (index + 1 < endpoints.size()) return self->ConnectTo(std::move(endpoints), index + 1);
          return self->RespondBadGateway("could not reach target", ec.message());
        }
        self->SendRequest();
      });
}

std::size_t Session::ParseRequestBody(bool& bad) {
  bad = false;
  if (parser_->is_done() || in_.size() == 0) return 0;
  error_code ec;
  const std::size_t n = parser_->put(asio::const_buffer(in_.data(), in_.size()), ec);
  if (ec && ec != bhttp::error::need_more) {
    bad = true;
    return 0;
  }
  return n;
}

void Session::SendRequest() {
  Relay& r = relay_;
  if (!r.buffer.Allocated()) r.buffer.Adopt(thread_.relay_buffers.Get(), thread_.relay_buffers.block_size());
  // The head and whatever part of the body is already here leave in one write.
  bool bad = false;
  const std::size_t body = r.request_body ? ParseRequestBody(bad) : 0;
  if (bad) {
    AbortRelay();
    return;
  }
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::const_buffer(in_.data(), body)};
  asio::async_write(r.upstream->socket, buffers,
                    [self = shared_from_this(), attempt = r.attempt, body](const error_code& ec, std::size_t) {
                      if (self->relay_.attempt != attempt) return;
                      if (ec) return self->UpstreamFailed(ec, "could not send request to target");
                      self->OnRequestWritten(ec, body);
                    });
  ReadResponse();
}

void Session::OnRequestWritten(const error_code&, std::size_t forwarded) {
  Relay& r = relay_;
  in_.Consume(forwarded);
  if (!r.request_body || parser_->is_done()) {
    r.request_done = true;
    if (r.response_done) FinishRelay();
    return;
  }
  PumpRequestBody();
}

void Session::PumpRequestBody() {
  Relay& r = relay_;
  bool bad = false;
  const std::size_t n = ParseRequestBody(bad);
  if (bad) {
    if (log::Enabled(log::Level::Debug)) log::Debug("bad request body while relaying", {{"target", TargetURL()}});
    AbortRelay();
    return;
  }
  if (n > 0) {
    asio::async_write(r.upstream->socket, asio::const_buffer(in_.data(), n),
                      [self = shared_from_this(), attempt = r.attempt, n](const error_code& ec, std::size_t) {
                        if (self->relay_.attempt != attempt) return;
                        if (ec) return self->UpstreamFailed(ec, "could not send request body to target");
                        self->OnRequestWritten(ec, n);
                      });
    return;
  }
  if (parser_->is_done()) {
    OnRequestWritten({}, 0);
    return;
  }
  if (in_.Prepare().size() == 0) in_.Grow(in_.capacity() * 2);  // an unfinished chunk header fills it
  socket_.async_read_some(in_.Prepare(), [self = shared_from_this(), attempt = r.attempt](const error_code& ec,
                                                                                          std::size_t n) {
    if (self->relay_.attempt != attempt) return;
    if (ec) {
      if (log::Enabled(log::Level::Debug)) {
        log::Debug("client went away while sending a relayed body", {{"err", ec.message()}});
      }
      return self->AbortRelay();
    }
    self->in_.Commit(n);
    self->PumpRequestBody();
  });
}

void Session::ReadResponse() {
  Relay& r = relay_;
  const auto space = r.buffer.Prepare();
  if (space.size() == 0) {
    // Only an absurd head or chunk header fills the whole buffer without the parser taking any.
    if (r.head_sent) return UpstreamFailed(asio::error::message_size, "response piece too large");
    RespondBadGateway("response head too large", TargetURL());
    return;
  }
  r.upstream->socket.async_read_some(
      space, [self = shared_from_this(), attempt = r.attempt](const error_code& ec, std::size_t n) {
        if (self->relay_.attempt != attempt) return;
        self->OnResponseRead(ec, n);
      });
}

void Session::OnResponseRead(const error_code& ec, std::size_t n) {
  Relay& r = relay_;
  if (ec) {
    if (ec == asio::error::eof && r.parser && r.parser->is_header_done() && !r.parser->is_done() &&
        r.parser->need_eof()) {
      error_code end;
      r.parser->put_eof(end);  // a body that lasts until the target closes
      if (!end && r.parser->is_done()) {
        ResponseComplete();
        return;
      }
    }
    UpstreamFailed(ec, r.head_sent ? "target closed mid-response" : "could not read response from target");
    return;
  }
  r.buffer.Commit(n);
  r.received = true;
  ProcessResponse();
}

void Session::ProcessResponse() {
  Relay& r = relay_;
  auto self = shared_from_this();
  if (!r.parser || !r.parser->is_header_done()) {
    const std::string_view bytes = r.buffer.view();
    const std::size_t end = FindHeadEnd(bytes, r.scan);
    if (end == std::string_view::npos) {
      if (r.buffer.Full()) return RespondBadGateway("response head too large", TargetURL());
      ReadResponse();
      return;
    }
    r.head.Reset(bytes.data(), bytes.data() + end);
    r.parser.emplace(r.head);
    r.parser->header_limit(static_cast<std::uint32_t>(kRelayBufferSize));
    r.parser->body_limit(boost::none);
    r.parser->eager(true);
    if (r.head_request) r.parser->skip(true);
    error_code ec;
    r.parser->put(asio::const_buffer(bytes.data(), end), ec);
    if (ec || !r.parser->is_header_done()) return RespondBadGateway("malformed response from target", ec.message());
    r.scan = 0;
    const int status = r.head.status;
    if (status == 101) {
      if (!r.upgrade) return RespondBadGateway("unrequested protocol switch from target", TargetURL());
      BuildClientHead(r.head, false);
      r.buffer.Consume(end);
      asio::async_write(socket_, asio::buffer(r.client_head),
                        [self, attempt = r.attempt](const error_code& ec, std::size_t) {
                          if (self->relay_.attempt != attempt) return;
                          if (ec) return self->AbortRelay();
                          self->StartTunnel();
                        });
      return;
    }
    if (status < 200) {
      // An interim answer (100 Continue, 103 Early Hints) goes on ahead of the final one; a 1.0
      // client would not understand it.
      r.buffer.Consume(end);
      r.parser.reset();
      if (head_.version == 10) {
        ProcessResponse();
        return;
      }
      BuildClientHead(r.head, true);
      asio::async_write(socket_, asio::buffer(r.client_head),
                        [self, attempt = self->relay_.attempt](const error_code& ec, std::size_t) {
                          Relay& r = self->relay_;
                          if (r.attempt != attempt) return;
                          if (ec) return self->AbortRelay();
                          if (r.buffer.size() > 0) return self->ProcessResponse();
                          self->ReadResponse();
                        });
      return;
    }
    r.client_close = !keep_alive_ || r.parser->need_eof();
    BuildClientHead(r.head, false);
    r.buffer.Consume(end);
  }
  // Whatever the parser accepts of the buffered bytes is body, passed on as it came (chunk framing
  // included); bytes it leaves are an unfinished piece and wait for more.
  std::size_t n = 0;
  if (!r.parser->is_done() && r.buffer.size() > 0) {
    error_code ec;
    n = r.parser->put(asio::const_buffer(r.buffer.data(), r.buffer.size()), ec);
    if (ec && ec != bhttp::error::need_more) {
      if (!r.head_sent) return RespondBadGateway("malformed response from target", ec.message());
      return UpstreamFailed(ec, "malformed response body from target");
    }
  }
  if (r.head_sent && n == 0) {
    if (r.parser->is_done()) return ResponseComplete();
    return ReadResponse();
  }
  const bool with_head = !r.head_sent;
  r.head_sent = true;
  const std::array<asio::const_buffer, 2> buffers{
      with_head ? asio::buffer(r.client_head) : asio::const_buffer(), asio::const_buffer(r.buffer.data(), n)};
  asio::async_write(socket_, buffers, [self, attempt = r.attempt, n](const error_code& ec, std::size_t) {
    if (self->relay_.attempt != attempt) return;
    self->OnResponseWritten(ec, n);
  });
}

void Session::OnResponseWritten(const error_code& ec, std::size_t forwarded) {
  Relay& r = relay_;
  if (ec) {
    if (log::Enabled(log::Level::Debug)) log::Debug("client went away during a relayed response", {{"err", ec.message()}});
    AbortRelay();
    return;
  }
  r.buffer.Consume(forwarded);
  if (r.parser->is_done()) {
    ResponseComplete();
    return;
  }
  ReadResponse();
}

void Session::BuildClientHead(const Head& head, bool interim) {
  std::string& out = relay_.client_head;
  out.clear();
  out += "HTTP/1.1 ";
  AppendStatus(out, head.status);
  out += ' ';
  if (!head.reason.empty()) {
    out += head.reason;
  } else {
    const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(head.status)));
    if (reason != "<unknown-status>") out += reason;
  }
  out += "\r\n";
  const bool check_named = HasConnectionField(head);
  bool has_date = false;
  std::string_view upgrade;
  for (const HeadField& f : head.fields) {
    if (f.id == bhttp::field::upgrade) upgrade = f.value;
    if (IsHopByHop(f.id)) continue;
    if (check_named && NamedByConnection(head, f)) continue;
    has_date = has_date || f.id == bhttp::field::date;
    AppendField(out, f.name, f.value);
  }
  if (!has_date && !interim) AppendField(out, "Date", thread_.date.Now());
  if (head.status == 101) {
    out += "Connection: Upgrade\r\n";
    AppendField(out, "Upgrade", upgrade);
  } else if (!interim) {
    if (relay_.client_close) {
      out += "Connection: close\r\n";
    } else if (head_.version == 10) {
      out += "Connection: keep-alive\r\n";
    }
  }
  out += "\r\n";
}

void Session::ResponseComplete() {
  Relay& r = relay_;
  r.response_done = true;
  if (!r.request_done) {
    // The target answered before taking the whole request: the rest of it can no longer be
    // told apart from a next request, so both connections end here.
    r.client_close = true;
    ++r.attempt;  // the request side's pending read or write is dropped when it completes
  }
  FinishRelay();
}

void Session::FinishRelay() {
  Relay& r = relay_;
  r.active = false;
  const bool reusable = r.request_done && r.parser && r.parser->keep_alive() && !r.parser->need_eof() &&
                        r.buffer.size() == 0;
  if (reusable) {
    thread_.upstreams.Put(std::move(r.upstream));
  } else if (r.upstream) {
    error_code ec;
    r.upstream->socket.close(ec);
  }
  r.upstream.reset();
  ReleaseRelayBuffer();
  if (r.client_close || !keep_alive_) {
    Close();
    return;
  }
  ReadHead();
}

void Session::ReleaseRelayBuffer() {
  if (relay_.buffer.Allocated()) thread_.relay_buffers.Put(relay_.buffer.Release());
}

void Session::UpstreamFailed(const error_code& ec, std::string_view what) {
  Relay& r = relay_;
  if (!r.active) return;
  if (!r.head_sent && r.reused && !r.received && !r.request_body && !r.retried) {
    // A pooled connection the target had already closed: the request went nowhere, try once more
    // on a fresh connection.
    error_code ignored;
    r.upstream->socket.close(ignored);
    r.upstream.reset();
    ++r.attempt;
    r.retried = true;
    r.reused = false;
    r.parser.reset();
    r.scan = 0;
    r.buffer.Consume(r.buffer.size());
    Connect();
    return;
  }
  if (!r.head_sent) {
    RespondBadGateway(what, ec.message());
    return;
  }
  log::Error("relay to environment broke off", {{"target", TargetURL()}, {"err", ec.message()}, {"reason", what}});
  AbortRelay();
}

void Session::RespondBadGateway(std::string_view what, const std::string& detail) {
  log::Error("could not relay request to environment", {{"target", TargetURL()}, {"err", detail}, {"reason", what}});
  DropUpstream();
  // The rest of an unread body would be taken for the next request: the connection ends.
  const bool body_pending = !parser_->is_done();
  Response response;
  response.status = 502;
  closing_ = body_pending || closing_;
  discard_ = false;
  WriteResponse(std::move(response), OpenFile{});
}

void Session::AbortRelay() {
  DropUpstream();
  Close();
}

// Ends the relay's use of its target connection: the connection is closed rather than pooled, and
// late completions of the old attempt see a new attempt number and do nothing.
void Session::DropUpstream() {
  Relay& r = relay_;
  ++r.attempt;
  r.active = false;
  if (r.upstream) {
    error_code ec;
    r.upstream->socket.close(ec);
    r.upstream.reset();
  }
  ReleaseRelayBuffer();
}

// ---- Upgraded connections: bytes both ways until the peers are done

void Session::StartTunnel() {
  Relay& r = relay_;
  r.active = false;
  ++r.attempt;
  to_target_.from = &socket_;
  to_target_.to = &r.upstream->socket;
  to_client_.from = &r.upstream->socket;
  to_client_.to = &socket_;
  // Bytes that came along with the heads (a target may speak first) start each direction off.
  auto start = [this](Pump& pump, std::string_view early) {
    pump.capacity = std::max(kTunnelBufferStart, early.size());
    pump.buffer = AllocateBytes(pump.capacity);
    if (early.empty()) {
      PumpRead(pump);
      return;
    }
    std::memcpy(pump.buffer.get(), early.data(), early.size());
    PumpWrite(pump, early.size());
  };
  const std::string early_client(in_.view());
  const std::string early_target(r.buffer.view());
  in_.Release();
  ReleaseRelayBuffer();
  start(to_target_, early_client);
  start(to_client_, early_target);
}

void Session::PumpRead(Pump& pump) {
  pump.from->async_read_some(asio::buffer(pump.buffer.get(), pump.capacity),
                             [self = shared_from_this(), &pump](const error_code& ec, std::size_t n) {
                               if (ec) return self->PumpEnded(pump, ec);
                               self->PumpWrite(pump, n);
                             });
}

void Session::PumpWrite(Pump& pump, std::size_t n) {
  asio::async_write(*pump.to, asio::buffer(pump.buffer.get(), n),
                    [self = shared_from_this(), &pump, n](const error_code& ec, std::size_t) {
                      if (ec) return self->PumpEnded(pump, ec);
                      if (n == pump.capacity && pump.capacity < kTunnelBufferMax) {
                        // A full read: data is streaming, so read in larger pieces.
                        pump.capacity = std::min(pump.capacity * 4, kTunnelBufferMax);
                        pump.buffer = AllocateBytes(pump.capacity);
                      }
                      self->PumpRead(pump);
                    });
}

void Session::PumpEnded(Pump& pump, const error_code& ec) {
  pump.done = true;
  pump.buffer.reset();
  if (ec == asio::error::eof) {
    // One side finished sending: pass the end on and let the other direction finish.
    error_code ignored;
    pump.to->shutdown(tcp::socket::shutdown_send, ignored);
    if (to_target_.done && to_client_.done) CloseTunnel();
    return;
  }
  CloseTunnel();
}

void Session::CloseTunnel() {
  error_code ec;
  if (relay_.upstream) relay_.upstream->socket.close(ec);
  socket_.close(ec);
}

}  // namespace tessivar::http::detail
