#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "http/application.hpp"
#include "http/detail/buffer.hpp"
#include "http/detail/head.hpp"
#include "http/detail/io_thread.hpp"

namespace tessivar::http::detail {

// A file body opened on a worker thread; closes itself.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), remaining_(length) {}
  OpenFile(OpenFile&& other) noexcept { *this = std::move(other); }
  OpenFile& operator=(OpenFile&& other) noexcept;
  ~OpenFile() { Close(); }
  void Close();
  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t remaining() const { return remaining_; }
  void Advance(std::uint64_t n) {
    offset_ += n;
    remaining_ -= n;
  }
  std::string_view sniffed;  // content type taken from the first bytes, when the handler set none

 private:
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_ = 0;
};

// Turns a response's file body into something the I/O thread can send without blocking: small files
// are read into the body, larger ones opened. Runs on a worker thread.
OpenFile PrepareFileBody(Response& response);
// Application::Handle with failures turned into a 500 answer.
Response CallHandle(Application& app, Request request);

// One client connection, pinned to the I/O thread that accepted it. Requests on it are served one
// after the other; a relayed request streams both ways through the same thread, and a protocol
// upgrade turns the connection into a byte tunnel to the target.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(IoThread& thread, tcp::socket socket);
  void Start();

 private:
  // Serving (session.cpp).
  void ReadHead();
  void ReadMoreHead();
  void ParseHead();
  void Dispatch();
  void RespondNow(Response response);
  void ReadHandlerBody();
  void ContinueHandlerBody();
  void RunHandler();
  void StartResponse(Response response);
  void WriteResponse(Response response, OpenFile file);
  void BuildResponseHead(const Response& response, std::uint64_t length, std::string_view sniffed);
  void SendFile();
  void FinishResponse();
  void DiscardBody();
  void ParseDiscarded();
  void RespondError(int status, std::string_view text);
  void Close();
  void LingerClose();
  void Linger();

  // Relaying (relay.cpp).
  void StartRelay(std::string host, std::string port);
  void BuildOutboundHead();
  void Connect();
  void ConnectTo(std::vector<tcp::endpoint> endpoints, std::size_t index);
  void SendRequest();
  std::size_t ParseRequestBody(bool& bad);
  void OnRequestWritten(const error_code& ec, std::size_t forwarded);
  void PumpRequestBody();
  void ReadResponse();
  void OnResponseRead(const error_code& ec, std::size_t n);
  void ProcessResponse();
  void OnResponseWritten(const error_code& ec, std::size_t forwarded);
  void BuildClientHead(const Head& head, bool interim);
  void ResponseComplete();
  void FinishRelay();
  void UpstreamFailed(const error_code& ec, std::string_view what);
  void RespondBadGateway(std::string_view what, const std::string& detail);
  void AbortRelay();
  void DropUpstream();
  void ReleaseRelayBuffer();
  std::string TargetURL() const;

  // Upgraded connections (relay.cpp).
  struct Pump {
    tcp::socket* from = nullptr;
    tcp::socket* to = nullptr;
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = 0;
    bool done = false;
  };
  void StartTunnel();
  void PumpRead(Pump& pump);
  void PumpWrite(Pump& pump, std::size_t n);
  void PumpEnded(Pump& pump, const error_code& ec);
  void CloseTunnel();

  IoThread& thread_;
  tcp::socket socket_;
  ByteBuffer in_;
  Head head_;
  std::optional<HeadParser<true>> parser_;
  std::size_t scan_ = 0;
  std::size_t head_length_ = 0;
  bool keep_alive_ = true;  // the client wants the connection kept after this response
  bool closing_ = false;    // the server ends the connection after this response
  bool discard_ = false;    // the request's unread body is read and dropped after the response
  std::size_t discarded_ = 0;
  std::string out_;          // the head being written (response, or the relayed request)
  Response response_;        // keeps a response body alive while it is written
  OpenFile file_;
  Request request_;

  struct Relay {
    std::uint64_t attempt = 0;  // handlers of an earlier exchange or connection see a different value
    std::shared_ptr<Upstream> upstream;
    ByteBuffer buffer;  // bytes from the target
    Head head;
    std::optional<HeadParser<false>> parser;
    std::string client_head;
    std::string host;
    std::string port;
    std::size_t scan = 0;
    std::size_t consumed_head = 0;
    bool active = false;
    bool reused = false;
    bool retried = false;
    bool request_body = false;
    bool request_done = false;
    bool response_done = false;
    bool head_sent = false;
    bool received = false;
    bool upgrade = false;
    bool head_request = false;
    bool client_close = false;
  } relay_;
  Pump to_target_;
  Pump to_client_;
};

}  // namespace tessivar::http::detail
