#include "http/session.hpp"

#include <sys/sendfile.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "http/client_watch.hpp"
#include "http/held_answer.hpp"
#include "http/text/date.hpp"
#include "http/text/headers.hpp"
#include "http/text/sniff.hpp"
#include "http/text/status.hpp"
#include "support/log.hpp"

namespace tessivar::http {

namespace {

// A request whose unread body is at most this long is read and dropped after an early answer, so
// the connection can be kept; a longer one closes the connection.
constexpr std::size_t kDiscardLimit = 256 * 1024;
// After answering and shutting down its side, the server reads and drops what a client still
// sends, up to this much, so that the client sees the answer rather than a reset.
constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;
// ... and for at most this long.
constexpr std::chrono::milliseconds kLingerTime{std::chrono::seconds(5)};
// A body this large makes the heap worth trimming once it is freed.
constexpr std::size_t kLargeBody = 1024 * 1024;
// A value a handler set may carry user input: line breaks would start a new header line.
void AppendSafeValue(std::string& out, std::string_view value) {
  for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

bool StatusHasBody(int status) { return !(status < 200 || status == 204 || status == 304); }

}  // namespace

void CallHandleLater(Application& app, Request request, Routed routed, std::shared_ptr<Reply> reply) {
  try {
    app.HandleLater(std::move(request), std::move(routed), reply);
    return;
  } catch (const std::exception& e) {
    log::Error("request handler failed", {{"err", e.what()}});
  } catch (...) {
    log::Error("request handler failed", {{"err", "unknown exception"}});
  }
  Response failed;
  failed.status = 500;
  reply->Send(std::move(failed));  // dropped if the handler answered before it failed
}

Session::Session(IoThread& thread, tcp::socket socket, ConnectionSlot slot)
    : thread_(thread), socket_(std::move(socket)), slot_(std::move(slot)), deadline_(thread.io) {}

template <typename... Args>
auto Session::Then(void (Session::*on)(Args...)) {
  return [self = shared_from_this(), on](auto&&... args) { ((*self).*on)(std::forward<decltype(args)>(args)...); };
}

void Session::Start() {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  in_.Adopt(AllocateBytes(kClientBufferSize), kClientBufferSize);
  deadline_.Watch(weak_from_this(), [this] { Fail(asio::error::timed_out, "connection timed out"); });
  // A new connection's head is bounded from the start: a client that connects and says nothing
  // holds a descriptor like one that sends its head slowly.
  deadline_.Set(thread_.shared.options.bounds.head);
  wait_ = HeadWait::First;
  ReadHead();
}

void Session::Fail(const error_code& ec, std::string_view what) {
  log::Debug(what, [&] { return log::FieldList{{"err", ec.message()}}; });
  Close();
}

void Session::Close() {
  deadline_.Clear();
  if (!socket_.is_open()) return;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void Session::KeepBodyBound() { deadline_.Set(thread_.shared.options.bounds.progress); }

void Session::ReadHead() {
  parser_.reset();
  scan_ = 0;
  head_length_ = 0;
  turn_ = Turn{};
  if (in_.capacity() > kClientBufferSize && in_.size() <= kClientBufferSize) {
    // A long head grew the buffer; an idle connection goes back to the usual size.
    auto storage = AllocateBytes(kClientBufferSize);
    std::memcpy(storage.get(), in_.data(), in_.size());
    const std::size_t kept = in_.size();
    in_.Adopt(std::move(storage), kClientBufferSize);
    in_.Commit(kept);
  }
  if (in_.size() > 0) {
    // A pipelined request: its head is bounded from now, as it has begun.
    if (wait_ != HeadWait::First) {
      wait_ = HeadWait::Begun;
      deadline_.Set(thread_.shared.options.bounds.head);
    }
    ParseHead();
    return;
  }
  // The first head of a new connection keeps the bound that runs from the connection's start.
  if (wait_ != HeadWait::First) {
    wait_ = HeadWait::Idle;
    deadline_.Set(thread_.shared.options.bounds.idle);
  }
  DoReadHead();
}

void Session::DoReadHead() {
  const std::size_t limit = thread_.shared.options.header_limit;
  if (in_.Prepare().size() == 0) {
    if (in_.capacity() >= limit) {
      RespondError(431, "431 Request Header Fields Too Large");
      return;
    }
    in_.Grow(std::min(in_.capacity() * 2, limit));
  }
  socket_.async_read_some(in_.Prepare(), Then(&Session::OnReadHead));
}

void Session::OnReadHead(const error_code& ec, std::size_t n) {
  if (ec) return Fail(ec, "client left before a request");
  in_.Commit(n);
  if (wait_ == HeadWait::Idle) {
    // The next request has begun: its head is bounded from its first byte.
    wait_ = HeadWait::Begun;
    deadline_.Set(thread_.shared.options.bounds.head);
  }
  ParseHead();
}

void Session::ParseHead() {
  // Blank lines before a request line are allowed and ignored.
  while (scan_ == 0 && in_.size() > 0 && (in_.data()[0] == '\r' || in_.data()[0] == '\n')) in_.Consume(1);
  const std::size_t limit = thread_.shared.options.header_limit;
  const std::string_view bytes = in_.view();
  const std::size_t end = FindHeadEnd(bytes, scan_);
  if (end == kBareLineFeed) {
    RespondError(400, "400 Bad Request");
    return;
  }
  if (end == std::string_view::npos) {
    if (bytes.size() >= limit) {
      RespondError(431, "431 Request Header Fields Too Large");
      return;
    }
    DoReadHead();
    return;
  }
  if (end > limit) {
    RespondError(431, "431 Request Header Fields Too Large");
    return;
  }
  head_length_ = end;
  head_.Reset(bytes.data(), bytes.data() + end);
  parser_.emplace(head_);
  error_code ec;
  parser_->PutWholeHead(bytes.data(), end, ec);
  if (ec || !parser_->is_header_done()) {
    log::Debug("bad request head", [&] { return log::FieldList{{"err", ec.message()}}; });
    RespondError(400, "400 Bad Request");
    return;
  }
  if (const int refusal = FramingRefusal(head_)) {
    RespondError(refusal, refusal == 501 ? "501 Not Implemented" : "400 Bad Request");
    return;
  }
  turn_.keep_alive = parser_->keep_alive();
  Dispatch();
}

void Session::AskRouteAgain() { Dispatch(true); }

void Session::Dispatch(bool again) {
  // A handler may take its time on a worker and a relayed request streams at the pace of both
  // ends: neither is bounded here. Reading a body and writing an answer set their own bounds.
  wait_ = HeadWait::Begun;
  deadline_.Clear();
  HeadView view(head_, &slot_.Peer());
  Decision decision;
  try {
    decision = thread_.shared.app.Route(view);
  } catch (const std::exception& e) {
    log::Error("request routing failed", {{"err", e.what()}});
    decision = Decision{};
    decision.kind = Decision::Kind::Respond;
    decision.response.status = 500;
  }
  switch (decision.kind) {
    case Decision::Kind::Relay:
      exchange_.Start({std::move(decision.relay_host), std::move(decision.relay_port),
                       decision.relay_authorization ? std::string_view(*decision.relay_authorization)
                                                    : std::string_view(),
                       decision.relay_cookie ? std::string_view(*decision.relay_cookie) : std::string_view(),
                       decision.relay_activity});
      return;
    case Decision::Kind::RelayLater:
      if (exchange_.HoldForRoute(again)) return;
      log::Error("relay target still unknown after the wait, request answered without relaying",
                 {{"status", decision.response.status}});
      RespondNow(std::move(decision.response));
      return;
    case Decision::Kind::Respond:
      if (decision.respond_after.count() > 0) {
        HoldThenRespond(std::move(decision.response), decision.respond_after);
        return;
      }
      RespondNow(std::move(decision.response));
      return;
    case Decision::Kind::Handle:
      lane_ = decision.lane;
      CopyHead(std::move(decision.routed));
      if (decision.read_body) {
        ReadHandlerBody();
      } else {
        HandleWithoutBody();
      }
      return;
  }
}

void Session::RespondNow(Response response) {
  LeaveBody();
  in_.Consume(head_length_);
  StartResponse(std::move(response));
}

void Session::HoldThenRespond(Response response, std::chrono::milliseconds pause) {
  LeaveBody();
  in_.Consume(head_length_);
  // The socket is watched while the answer is held, so a client that leaves is let go at once.
  auto self = shared_from_this();
  pending_ = HoldAnswer(thread_.io, pause, std::move(response), [self](Response held) {
    self->pending_.reset();
    self->StartResponse(std::move(held));
  });
  WatchClient(socket_, pending_, [self] {
    if (self->pending_) self->pending_->Abandon();
    self->pending_.reset();
    self->Fail(asio::error::eof, "client went away while its answer was held");
  });
}

void Session::LeaveBody() {
  if (!parser_->is_done()) {
    // The body is not wanted. A short one is read and dropped after the answer so the connection
    // can be kept; a client that waits for "100 Continue" or announces a long body is closed.
    const bool waits = text::HasToken(head_.Find(bhttp::field::expect), "100-continue");
    const auto length = parser_->content_length();
    turn_.after = !waits && length && *length <= kDiscardLimit ? After::DiscardBody : After::Close;
  }
}

void Session::CopyHead(Routed routed) {
  request_ = Request{};
  routed_ = std::move(routed);
  request_.method.assign(head_.method);
  request_.target.assign(head_.target);
  request_.headers.reserve(head_.fields.size());
  for (const HeadField& f : head_.fields) request_.headers.push_back({std::string(f.name), std::string(f.value)});
}

void Session::HandleWithoutBody() {
  LeaveBody();
  in_.Consume(head_length_);
  RunHandler();
}

void Session::ReadHandlerBody() {
  const bool continue_wanted =
      head_.version >= 11 && text::HasToken(head_.Find(bhttp::field::expect), "100-continue");
  in_.Consume(head_length_);
  if (parser_->is_done()) {
    RunHandler();
    return;
  }
  parser_->CollectBody(&request_.body, thread_.shared.options.body_limit);
  if (continue_wanted && in_.size() == 0) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    KeepBodyBound();
    asio::async_write(socket_, asio::const_buffer(kContinue.data(), kContinue.size()),
                      Then(&Session::OnContinueWritten));
    return;
  }
  TakeHandlerBody();
}

void Session::OnContinueWritten(const error_code& ec, std::size_t) {
  if (ec) return Fail(ec, "client went away before sending its body");
  TakeHandlerBody();
}

// Whatever part of the handler's body is here goes to the parser; the rest is read as it comes.
void Session::TakeHandlerBody() {
  KeepBodyBound();
  if (in_.size() > 0) {
    error_code ec;
    const std::size_t n = parser_->put(asio::const_buffer(in_.data(), in_.size()), ec);
    if (ec && ec != bhttp::error::need_more) {
      log::Debug("bad request body", [&] { return log::FieldList{{"err", ec.message()}}; });
      RespondError(400, "400 Bad Request");
      return;
    }
    in_.Consume(n);
    if (parser_->overflow()) {
      // The rest of the body is never read: the answer closes the connection.
      request_.body_too_large = true;
      turn_.after = After::Close;
      RunHandler();
      return;
    }
    if (parser_->is_done()) {
      RunHandler();
      return;
    }
  }
  DoReadHandlerBody();
}

void Session::DoReadHandlerBody() { socket_.async_read_some(in_.Prepare(), Then(&Session::OnHandlerBodyRead)); }

void Session::OnHandlerBodyRead(const error_code& ec, std::size_t n) {
  if (ec) return Fail(ec, "client went away while sending a body");
  in_.Commit(n);
  TakeHandlerBody();
}

void Session::RunHandler() {
  // The handler may block, so it runs on a worker of its lane; its answer comes back to this
  // connection's thread, which alone touches the socket. While it is pending the socket is
  // watched, so a client that leaves releases what its request holds.
  deadline_.Clear();
  auto self = shared_from_this();
  WorkerPool& workers = thread_.shared.workers;
  const Lane lane = lane_;
  pending_ = std::make_shared<PendingReply>(
      [self](Response response) {
        OpenFile file = PrepareFileBody(response);
        asio::post(self->thread_.io, [self, response = std::move(response), file = std::move(file)]() mutable {
          self->pending_.reset();
          self->WriteResponse(std::move(response), std::move(file));
        });
      },
      [&workers, lane](std::function<void()> release) { workers.Post(lane, std::move(release)); });
  workers.Post(lane, [self, reply = pending_, request = std::move(request_), routed = std::move(routed_)]() mutable {
    if (request.body.size() >= kLargeBody) self->thread_.shared.trim_wanted.store(true, std::memory_order_relaxed);
    CallHandleLater(self->thread_.shared.app, std::move(request), std::move(routed), std::move(reply));
  });
  WatchClient(socket_, pending_, [self] {
    if (self->pending_) self->pending_->Abandon();
    self->pending_.reset();
    self->Fail(asio::error::eof, "client went away while its request was handled");
  });
}

void Session::StartResponse(Response response) {
  if (!response.file) {
    WriteResponse(std::move(response), OpenFile{});
    return;
  }
  // Opening a file may block on the disk: that happens on a worker.
  thread_.shared.workers.Post(Lane::Pages, [self = shared_from_this(), response = std::move(response)]() mutable {
    OpenFile file = PrepareFileBody(response);
    asio::post(self->thread_.io, [self, response = std::move(response), file = std::move(file)]() mutable {
      self->WriteResponse(std::move(response), std::move(file));
    });
  });
}

void Session::BuildResponseHead(const Response& response, std::uint64_t length, std::string_view sniffed) {
  int status = response.status;
  if (status < 100 || status > 999) status = 500;
  out_.clear();
  text::AppendStatusLine(out_, status);
  bool has_type = false;
  bool has_date = false;
  for (const Field& f : response.headers) {
    if (!text::IsToken(f.name)) continue;
    // Framing and the connection's fate are the server's to say.
    if (text::EqualsIgnoreCase(f.name, "Content-Length") || text::EqualsIgnoreCase(f.name, "Transfer-Encoding") ||
        text::EqualsIgnoreCase(f.name, "Connection")) {
      continue;
    }
    has_type = has_type || text::EqualsIgnoreCase(f.name, "Content-Type");
    has_date = has_date || text::EqualsIgnoreCase(f.name, "Date");
    out_ += f.name;
    out_ += ": ";
    AppendSafeValue(out_, f.value);
    out_ += "\r\n";
  }
  const bool body_allowed = StatusHasBody(status);
  if (!has_type && body_allowed && length > 0) {
    out_ += "Content-Type: ";
    out_ += sniffed.empty() ? text::SniffContentType(response.body) : sniffed;
    out_ += "\r\n";
  }
  if (!has_date) {
    out_ += "Date: ";
    out_ += thread_.date.Now();
    out_ += "\r\n";
  }
  if (body_allowed) {
    out_ += "Content-Length: ";
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
    out_.append(digits, end);
    out_ += "\r\n";
  }
  if (turn_.after == After::Close || !turn_.keep_alive) {
    out_ += "Connection: close\r\n";
  } else if (head_.version == 10) {
    out_ += "Connection: keep-alive\r\n";
  }
  out_ += "\r\n";
}

void Session::WriteResponse(Response response, OpenFile file) {
  response_ = std::move(response);
  file_ = std::move(file);
  const std::uint64_t length = file_.open() ? file_.remaining() : response_.body.size();
  BuildResponseHead(response_, length, file_.sniffed);
  const bool send_body = head_.verb != bhttp::verb::head && StatusHasBody(response_.status);
  if (!send_body) file_.Close();
  KeepBodyBound();
  if (file_.open()) {
    asio::async_write(socket_, asio::buffer(out_), Then(&Session::OnFileHeadWritten));
    return;
  }
  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(out_), send_body ? asio::buffer(response_.body) : asio::const_buffer()};
  asio::async_write(socket_, buffers, Then(&Session::OnResponseWritten));
}

void Session::OnResponseWritten(const error_code& ec, std::size_t) {
  if (ec) return Fail(ec, "client went away during an answer");
  FinishResponse();
}

void Session::OnFileHeadWritten(const error_code& ec, std::size_t) {
  if (ec) return Fail(ec, "client went away during an answer");
  SendFile();
}

void Session::OnFileWritable(const error_code& ec) {
  if (ec) return Fail(ec, "client went away during a file");
  SendFile();
}

void Session::SendFile() {
  while (file_.remaining() > 0) {
    off_t offset = static_cast<off_t>(file_.offset());
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(file_.remaining(), 1 << 20));
    const ssize_t n = ::sendfile(socket_.native_handle(), file_.fd(), &offset, want);
    if (n > 0) {
      file_.Advance(static_cast<std::uint64_t>(n));
      if (file_.remaining() == 0) break;
      KeepBodyBound();
      // Let the thread's other connections have their turn between large pieces.
      asio::post(thread_.io, [self = shared_from_this()] { self->SendFile(); });
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      socket_.async_wait(tcp::socket::wait_write, Then(&Session::OnFileWritable));
      return;
    }
    // The file shrank or the peer went away: the promised length cannot be kept.
    Fail(n < 0 ? error_code(errno, boost::system::system_category()) : error_code(asio::error::eof),
         "could not send a file");
    return;
  }
  file_.Close();
  FinishResponse();
}

void Session::FinishResponse() {
  response_ = Response{};
  if (turn_.after == After::DiscardBody) {
    DoDiscardBody();
    return;
  }
  if (turn_.after == After::Close || !turn_.keep_alive) {
    LingerClose();
    return;
  }
  ReadHead();
}

void Session::DoDiscardBody() {
  KeepBodyBound();
  if (in_.size() > 0) {
    ParseDiscarded();
    return;
  }
  socket_.async_read_some(in_.Prepare(), Then(&Session::OnDiscardRead));
}

void Session::OnDiscardRead(const error_code& ec, std::size_t n) {
  if (ec) return Fail(ec, "client went away while its unwanted body was read");
  in_.Commit(n);
  ParseDiscarded();
}

void Session::ParseDiscarded() {
  error_code ec;
  const std::size_t n = parser_->put(asio::const_buffer(in_.data(), in_.size()), ec);
  in_.Consume(n);
  turn_.discarded += n;
  if (ec && ec != bhttp::error::need_more) return Fail(ec, "bad body after an early answer");
  if (turn_.discarded > kDiscardLimit) return Fail(bhttp::error::body_limit, "body after an early answer too long");
  if (parser_->is_done()) {
    turn_.after = After::NextRequest;
    FinishResponse();
    return;
  }
  DoDiscardBody();
}

void Session::RespondError(int status, std::string_view text) {
  // The request cannot be read on, so the connection ends after this answer.
  turn_.after = After::Close;
  head_.version = 11;
  head_.verb = bhttp::verb::unknown;
  Response response;
  response.status = status;
  response.body = text;
  WriteResponse(std::move(response), OpenFile{});
}

void Session::ExchangeDone(bool close) {
  if (close || !turn_.keep_alive) {
    Close();
    return;
  }
  ReadHead();
}

void Session::AnswerBadGateway() {
  // The rest of an unread body would be taken for the next request: the connection ends.
  if (!parser_->is_done()) turn_.after = After::Close;
  Response response;
  response.status = 502;
  WriteResponse(std::move(response), OpenFile{});
}

void Session::LingerClose() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Fail(ec, "could not end the answer");
  turn_.discarded = 0;
  deadline_.Set(kLingerTime);
  DoLinger();
}

void Session::DoLinger() {
  in_.Consume(in_.size());
  socket_.async_read_some(in_.Prepare(), Then(&Session::OnLingerRead));
}

// The client's end of the stream (or enough of what it still sends) ends the connection in order.
void Session::OnLingerRead(const error_code& ec, std::size_t n) {
  turn_.discarded += n;
  if (ec || turn_.discarded > kLingerLimit) return Close();
  DoLinger();
}

}  // namespace tessivar::http
