/*
 * Carries one client connection through its requests: a head is read and parsed, the application
 * decides, and the request is answered at once, given to a handler or passed to the relay, after
 * which the next head is read or the connection ends. Each step starts one asynchronous operation
 * whose completion handler calls the next step and holds a shared_ptr that keeps the session
 * alive. Work that may block goes to the worker pool and is posted back to the I/O thread before
 * the socket is touched. keep_alive_, closing_ and discard_ settle what follows an answer, so they
 * must be set before WriteResponse builds the head from them.
 */
#include "http/detail/session.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include "http/content_type.hpp"
#include "http/header_text.hpp"
#include "support/log.hpp"

namespace tessivar::http::detail {

namespace {

// A request whose unread body is at most this long is read and dropped after an early answer, so
// the connection can be kept; a longer one closes the connection.
constexpr std::size_t kDiscardLimit = 256 * 1024;
// After answering and shutting down its side, the server reads and drops what a client still
// sends, up to this much, so that the client sees the answer rather than a reset.
constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;
// Files up to this size are read whole on the worker thread and sent with their head in one write.
constexpr std::uint64_t kInlineFileLimit = 256 * 1024;

// Plain range tests instead of isalnum, so neither the locale nor a negative char changes the
// result.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// BuildResponseHead leaves out a field whose name fails here: a space, colon or line break in a
// name would change how the client reads the head. "X-Id" passes, "X Id" and the empty name do
// not.
bool IsValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A value a handler set may carry user input: line breaks would start a new header line.
void AppendSafeValue(std::string& out, std::string_view value) {
  // Each replaced byte becomes one space, so "a\r\nb" goes out as a, two spaces and b, still on
  // one header line.
  for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

// An answer with a 1xx status, 204 or 304 ends with its head; a client would take body bytes after
// it for the next response.
bool StatusHasBody(int status) { return !(status < 200 || status == 204 || status == 304); }

void AppendNumber(std::string& out, std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and ec needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

}  // namespace

// The file held so far is closed first, and other is left with -1, so a descriptor has one owner.
// Without the self-assignment test, Close would lose the very file being moved.
OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    offset_ = other.offset_;
    remaining_ = other.remaining_;
    sniffed = other.sniffed;
  }
  return *this;
}

// Setting fd_ to -1 makes a second call harmless; otherwise it could close a descriptor number the
// system has since given to something else.
void OpenFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Runs on a worker, since open and pread may block. It has three outcomes: the bytes are in
// response.body and the result is not open, the result is an open file for SendFile, or the
// response has become a 404 or 500.
OpenFile PrepareFileBody(Response& response) {
  if (!response.file) return {};
  // Copied because the reset below destroys the original, while path, offset and length are needed
  // to the end.
  const Response::FileBody body = *response.file;
  response.file.reset();
  const int fd = ::open(body.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the log fields may change errno.
    const int err = errno;
    const log::Fields fields = {{"path", body.path}, {"err", std::strerror(err)}};
    if (err == ENOENT) {
      log::Warn("could not open file for response", fields);
    } else {
      log::Error("could not open file for response", fields);
    }
    // A fresh Response also drops the handler's headers, which described the file and not this
    // error.
    response = Response{};
    response.status = err == ENOENT ? 404 : 500;
    return {};
  }
  OpenFile file(fd, body.offset, body.length);
  bool has_type = false;
  for (const Field& f : response.headers) has_type = has_type || EqualsIgnoreCase(f.name, "Content-Type");
  // A 100 KiB file is read whole, a 1 MiB file without a Content-Type gives up 512 bytes for
  // sniffing, and a 1 MiB file with one is not read here at all.
  if (body.length <= kInlineFileLimit || !has_type) {
    // Small files travel with their head; for larger ones only the first bytes are looked at.
    const std::size_t want = body.length <= kInlineFileLimit ? body.length : 512;
    std::string bytes(want, '\0');
    std::size_t got = 0;
    // pread may return less than asked, so the loop goes on until want is reached, the file ends
    // or an error comes; an interrupted call is repeated.
    while (got < want) {
      const ssize_t n = ::pread(fd, bytes.data() + got, want - got, static_cast<off_t>(body.offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (body.length <= kInlineFileLimit) {
      // Nothing has been sent yet, so a file that turns out too short can still become a 500.
      // SendFile, with its head already out, can only close the connection.
      if (got < want) {
        log::Error("file shorter than its response", {{"path", body.path}});
        response = Response{};
        response.status = 500;
        return {};
      }
      response.body = std::move(bytes);
      return {};
    }
    file.sniffed = SniffContentType(bytes);
  }
  return file;
}

// An exception that left the worker's task would skip the post back to the I/O thread, and the
// client would get no answer; here it becomes a 500.
Response CallHandle(Application& app, Request request) {
  try {
    return app.Handle(std::move(request));
  } catch (const std::exception& e) {
    log::Error("request handler failed", {{"err", e.what()}});
  } catch (...) {
    log::Error("request handler failed", {{"err", "unknown exception"}});
  }
  Response failed;
  failed.status = 500;
  return failed;
}

Session::Session(IoThread& thread, tcp::socket socket) : thread_(thread), socket_(std::move(socket)) {}

// The session must already be owned by a shared_ptr, as reading calls shared_from_this. A failure
// to set no_delay is ignored, since it costs only latency.
void Session::Start() {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  in_.Adopt(AllocateBytes(kClientBufferSize), kClientBufferSize);
  ReadHead();
}

// Begins the first request and, from FinishResponse or FinishRelay, each later one. The
// per-request state is reset, but in_ is kept because it may hold the start of the next request.
void Session::ReadHead() {
  parser_.reset();
  scan_ = 0;
  head_length_ = 0;
  closing_ = false;
  discard_ = false;
  discarded_ = 0;
  if (in_.size() > 0) {
    ParseHead();  // a pipelined request is already here
    return;
  }
  ReadMoreHead();
}

void Session::ReadMoreHead() {
  const std::size_t limit = thread_.shared.options.header_limit;
  if (in_.Prepare().size() == 0) {
    // The buffer doubles up to the limit: with a limit of 40 KiB it goes from 16 to 32 to 40 KiB,
    // and a head that fills that without ending gets a 431.
    if (in_.capacity() >= limit) {
      RespondError(431, "431 Request Header Fields Too Large");
      return;
    }
    in_.Grow(std::min(in_.capacity() * 2, limit));
  }
  socket_.async_read_some(in_.Prepare(), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    if (ec) {
      self->Close();  // the client went away between requests: nothing to say
      return;
    }
    self->in_.Commit(n);
    self->ParseHead();
  });
}

// Runs again after each read until the head is complete, with scan_ carried over between calls.
// Blank lines are skipped only while scan_ is 0, because consuming bytes later would shift the
// position it stands for.
void Session::ParseHead() {
  // Blank lines before a request line are allowed and ignored.
  while (scan_ == 0 && in_.size() > 0 && (in_.data()[0] == '\r' || in_.data()[0] == '\n')) in_.Consume(1);
  const std::size_t limit = thread_.shared.options.header_limit;
  const std::string_view bytes = in_.view();
  const std::size_t end = FindHeadEnd(bytes, scan_);
  if (end == std::string_view::npos) {
    if (bytes.size() >= limit) {
      RespondError(431, "431 Request Header Fields Too Large");
      return;
    }
    ReadMoreHead();
    return;
  }
  // A head can arrive complete and still be too long: with a limit of 8 KiB, one read into the 16
  // KiB buffer may bring a whole 10 KiB head, which the test above never sees.
  if (end > limit) {
    RespondError(431, "431 Request Header Fields Too Large");
    return;
  }
  head_length_ = end;
  // The head is parsed in place in in_. It is consumed only later, in RespondNow, ReadHandlerBody
  // or StartRelay, after the fields they need have been read.
  head_.Reset(bytes.data(), bytes.data() + end);
  parser_.emplace(head_);
  parser_->header_limit(static_cast<std::uint32_t>(limit));
  // The parser's own default limit would stop large relayed bodies; a handler's body gets its
  // limit from CollectBody instead.
  parser_->body_limit(boost::none);
  parser_->eager(true);
  error_code ec;
  // Only the head's bytes are passed, so body bytes that came along stay in in_ for whichever path
  // takes the request.
  parser_->put(asio::const_buffer(bytes.data(), end), ec);
  if (ec || !parser_->is_header_done()) {
    if (log::Enabled(log::Level::Debug)) log::Debug("bad request head", {{"err", ec.message()}});
    RespondError(400, "400 Bad Request");
    return;
  }
  keep_alive_ = parser_->keep_alive();
  Dispatch();
}

// Route runs on the I/O thread, so a slow one holds up every connection of that thread. The head
// must still be unconsumed here, as the view reads it.
void Session::Dispatch() {
  HeadView view(head_);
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
      StartRelay(std::move(decision.relay_host), std::move(decision.relay_port));
      return;
    case Decision::Kind::Respond:
      RespondNow(std::move(decision.response));
      return;
    case Decision::Kind::Handle:
      ReadHandlerBody();
      return;
  }
}

void Session::RespondNow(Response response) {
  if (!parser_->is_done()) {
    // The body is not wanted. A short one is read and dropped after the answer so the connection
    // can be kept; a client that waits for "100 Continue" or announces a long body is closed.
    const bool waits = HasToken(head_.Find(bhttp::field::expect), "100-continue");
    // A chunked body has no length and closes the connection, as does one of 300 KiB; one of 10
    // KiB is dropped and the connection can go on.
    const auto length = parser_->content_length();
    discard_ = !waits && length && *length <= kDiscardLimit;
    closing_ = !discard_;
  }
  in_.Consume(head_length_);
  StartResponse(std::move(response));
}

// Method, target and headers are copied into request_, because the handler uses them on another
// thread while in_ goes on to take the body.
void Session::ReadHandlerBody() {
  request_ = Request{};
  request_.method.assign(head_.method);
  request_.target.assign(head_.target);
  request_.headers.reserve(head_.fields.size());
  for (const HeadField& f : head_.fields) request_.headers.push_back({std::string(f.name), std::string(f.value)});
  const bool continue_wanted =
      head_.version >= 11 && HasToken(head_.Find(bhttp::field::expect), "100-continue");
  in_.Consume(head_length_);
  if (parser_->is_done()) {
    RunHandler();
    return;
  }
  // The parser gets a pointer to request_.body, so request_ must stay where it is until the body
  // has been read; RunHandler moves it only after that.
  parser_->CollectBody(&request_.body, thread_.shared.options.body_limit);
  // Body bytes already in in_ show that the client is not waiting, so the interim answer is left
  // out.
  if (continue_wanted && in_.size() == 0) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::const_buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                        if (ec) return self->Close();
                        self->ContinueHandlerBody();
                      });
    return;
  }
  ContinueHandlerBody();
}

// Alternates between parsing what is buffered and reading more until the body ends. need_more only
// means that an unfinished piece stays in in_. With a Content-Length of 5 and 12 bytes buffered, 5
// are consumed and 7 remain for the next ReadHead.
void Session::ContinueHandlerBody() {
  if (in_.size() > 0) {
    error_code ec;
    const std::size_t n = parser_->put(asio::const_buffer(in_.data(), in_.size()), ec);
    if (ec && ec != bhttp::error::need_more) {
      if (log::Enabled(log::Level::Debug)) log::Debug("bad request body", {{"err", ec.message()}});
      RespondError(400, "400 Bad Request");
      return;
    }
    in_.Consume(n);
    // Tested before is_done, so a body that ends in the same piece that exceeds the limit still
    // counts as too large. The handler runs all the same and decides the answer from the flag.
    if (parser_->overflow()) {
      // The rest of the body is never read: the answer closes the connection.
      request_.body_too_large = true;
      closing_ = true;
      RunHandler();
      return;
    }
    if (parser_->is_done()) {
      RunHandler();
      return;
    }
  }
  socket_.async_read_some(in_.Prepare(), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    if (ec) return self->Close();
    self->in_.Commit(n);
    self->ContinueHandlerBody();
  });
}

// No read is pending while the handler works, so a client that leaves is noticed only when the
// answer is written.
void Session::RunHandler() {
  // The handler may block, so it runs on a worker; its answer comes back to this connection's
  // thread, which alone touches the socket.
  asio::post(thread_.shared.workers, [self = shared_from_this(), request = std::move(request_)]() mutable {
    Response response = CallHandle(self->thread_.shared.app, std::move(request));
    OpenFile file = PrepareFileBody(response);
    asio::post(self->thread_.io, [self, response = std::move(response), file = std::move(file)]() mutable {
      self->WriteResponse(std::move(response), std::move(file));
    });
  });
}

void Session::StartResponse(Response response) {
  if (!response.file) {
    WriteResponse(std::move(response), OpenFile{});
    return;
  }
  // Opening a file may block on the disk: that happens on a worker.
  asio::post(thread_.shared.workers, [self = shared_from_this(), response = std::move(response)]() mutable {
    OpenFile file = PrepareFileBody(response);
    asio::post(self->thread_.io, [self, response = std::move(response), file = std::move(file)]() mutable {
      self->WriteResponse(std::move(response), std::move(file));
    });
  });
}

// Takes the connection's fate from closing_ and keep_alive_, and length from the caller, so that a
// HEAD answer states the size although no body follows.
void Session::BuildResponseHead(const Response& response, std::uint64_t length, std::string_view sniffed) {
  int status = response.status;
  if (status < 100 || status > 999) status = 500;
  out_.clear();
  out_ += "HTTP/1.1 ";
  AppendNumber(out_, static_cast<std::uint64_t>(status));
  out_ += ' ';
  const std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  // A status without a known reason, such as 299, keeps the space after its number, which the
  // status line requires even when the reason is empty.
  if (reason != "<unknown-status>") out_ += reason;
  out_ += "\r\n";
  bool has_type = false;
  bool has_date = false;
  for (const Field& f : response.headers) {
    if (!IsValidName(f.name)) continue;
    // Framing and the connection's fate are the server's to say.
    if (EqualsIgnoreCase(f.name, "Content-Length") || EqualsIgnoreCase(f.name, "Transfer-Encoding") ||
        EqualsIgnoreCase(f.name, "Connection")) {
      continue;
    }
    has_type = has_type || EqualsIgnoreCase(f.name, "Content-Type");
    has_date = has_date || EqualsIgnoreCase(f.name, "Date");
    out_ += f.name;
    out_ += ": ";
    AppendSafeValue(out_, f.value);
    out_ += "\r\n";
  }
  const bool body_allowed = StatusHasBody(status);
  // sniffed is filled only for files sent from disk; other bodies, small files included, are in
  // response.body and are examined here.
  if (!has_type && body_allowed && length > 0) {
    const std::string_view type = sniffed.empty() ? SniffContentType(response.body) : sniffed;
    if (!type.empty()) {
      out_ += "Content-Type: ";
      out_ += type;
      out_ += "\r\n";
    }
  }
  if (!has_date) {
    out_ += "Date: ";
    out_ += thread_.date.Now();
    out_ += "\r\n";
  }
  // Written even for length 0; without it a client on a kept connection would wait for the
  // connection to close to find the body's end.
  if (body_allowed) {
    out_ += "Content-Length: ";
    AppendNumber(out_, length);
    out_ += "\r\n";
  }
  // HTTP/1.1 keeps connections open by default and needs no field for it, whereas a 1.0 client
  // must be told.
  if (closing_ || !keep_alive_) {
    out_ += "Connection: close\r\n";
  } else if (head_.version == 10) {
    out_ += "Connection: keep-alive\r\n";
  }
  out_ += "\r\n";
}

// The response and file move into members because the asynchronous writes only refer to out_ and
// the body, which must last until they complete.
void Session::WriteResponse(Response response, OpenFile file) {
  response_ = std::move(response);
  file_ = std::move(file);
  // Taken before the file may be closed below: a HEAD request for a 1 MiB file still gets
  // Content-Length 1048576.
  const std::uint64_t length = file_.open() ? file_.remaining() : response_.body.size();
  BuildResponseHead(response_, length, file_.sniffed);
  const bool send_body = head_.verb != bhttp::verb::head && StatusHasBody(response_.status);
  if (!send_body) file_.Close();
  auto self = shared_from_this();
  if (file_.open()) {
    asio::async_write(socket_, asio::buffer(out_), [self](const error_code& ec, std::size_t) {
      if (ec) return self->Close();
      self->SendFile();
    });
    return;
  }
  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(out_), send_body ? asio::buffer(response_.body) : asio::const_buffer()};
  asio::async_write(socket_, buffers, [self](const error_code& ec, std::size_t) {
    if (ec) return self->Close();
    self->FinishResponse();
  });
}

// Called again after each piece or wait, with file_ holding the progress. It follows an
// async_write on the same socket, which leaves the descriptor non-blocking, so a full send buffer
// gives EAGAIN rather than stopping the thread.
void Session::SendFile() {
  while (file_.remaining() > 0) {
    off_t offset = static_cast<off_t>(file_.offset());
    // At most 1 MiB a call, so a 2.5 MiB file takes at least three turns of the event loop.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(file_.remaining(), 1 << 20));
    const ssize_t n = ::sendfile(socket_.native_handle(), file_.fd(), &offset, want);
    if (n > 0) {
      file_.Advance(static_cast<std::uint64_t>(n));
      if (file_.remaining() == 0) break;
      // Let the thread's other connections have their turn between large pieces.
      asio::post(thread_.io, [self = shared_from_this()] { self->SendFile(); });
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const error_code& ec) {
        if (ec) return self->Close();
        self->SendFile();
      });
      return;
    }
    // The file shrank or the peer went away: the promised length cannot be kept.
    Close();
    return;
  }
  file_.Close();
  FinishResponse();
}

// Comes here twice when a body is to be dropped: first to start DiscardBody, then from
// ParseDiscarded with discard_ cleared, to close or read the next head.
void Session::FinishResponse() {
  response_ = Response{};
  if (discard_) {
    DiscardBody();
    return;
  }
  if (closing_ || !keep_alive_) {
    LingerClose();
    return;
  }
  ReadHead();
}

// The unwanted body is parsed and not simply thrown away, because in_ may also hold the start of
// the next request, which must survive.
void Session::DiscardBody() {
  if (in_.size() > 0) {
    ParseDiscarded();
    return;
  }
  socket_.async_read_some(in_.Prepare(), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    if (ec) return self->Close();
    self->in_.Commit(n);
    self->ParseDiscarded();
  });
}

// RespondNow sets discard_ only for a body with a Content-Length, so each pass takes at least one
// byte and the two functions cannot call each other without end.
void Session::ParseDiscarded() {
  error_code ec;
  const std::size_t n = parser_->put(asio::const_buffer(in_.data(), in_.size()), ec);
  in_.Consume(n);
  discarded_ += n;
  if ((ec && ec != bhttp::error::need_more) || discarded_ > kDiscardLimit) {
    Close();
    return;
  }
  if (parser_->is_done()) {
    discard_ = false;
    FinishResponse();
    return;
  }
  DiscardBody();
}

void Session::RespondError(int status, std::string_view text) {
  // The request cannot be read on, so the connection ends after this answer.
  closing_ = true;
  discard_ = false;
  // head_ may still hold the previous request's values here; after a HEAD, the error would go out
  // without its text.
  head_.version = 11;
  head_.verb = bhttp::verb::unknown;
  Response response;
  response.status = status;
  response.body = text;
  WriteResponse(std::move(response), OpenFile{});
}

// Closing ends pending operations with an error, and their handlers may call this again, so a
// closed socket returns at once. The session goes away when the last handler lets go of it.
void Session::Close() {
  if (!socket_.is_open()) return;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

// Only the sending side is shut down, so the client sees the end of the answer while Linger goes
// on reading. discarded_ is reset because it now counts toward a different limit.
void Session::LingerClose() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  discarded_ = 0;
  Linger();
}

void Session::Linger() {
  // Emptied on each pass, since a read into a full buffer would complete at once with nothing and
  // the loop would spin.
  in_.Consume(in_.size());
  socket_.async_read_some(in_.Prepare(), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->discarded_ += n;
    if (ec || self->discarded_ > kLingerLimit) return self->Close();
    self->Linger();
  });
}

}  // namespace tessivar::http::detail
