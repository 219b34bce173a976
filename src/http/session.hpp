#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "http/application.hpp"
#include "http/buffer.hpp"
#include "http/file_body.hpp"
#include "http/head.hpp"
#include "http/io_thread.hpp"
#include "http/pending_reply.hpp"
#include "http/limits.hpp"
#include "http/relay/exchange.hpp"
#include "http/timers.hpp"

namespace tessivar::http {

// Application::HandleLater with failures turned into a 500 answer.
void CallHandleLater(Application& app, Request request, std::shared_ptr<Reply> reply);

// One client connection, pinned to the I/O thread that accepted it. Its requests are served one
// after the other: read a head, decide (serve | relay | refuse), write the answer, and read the
// next head while the client keeps the connection. A relayed request runs in the embedded
// relay::Exchange; after a protocol upgrade the socket moves to a relay::Tunnel and the session
// ends with its last pending handler.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // `slot` is the connection's place in the server's count, given back when the session ends.
  Session(IoThread& thread, tcp::socket socket, ConnectionSlot slot = {});
  void Start();

  // The connection's parts the relay exchange works with, valid while it runs.
  IoThread& thread() { return thread_; }
  tcp::socket& socket() { return socket_; }
  ByteBuffer& input() { return in_; }
  const Head& request_head() const { return head_; }
  std::size_t request_head_length() const { return head_length_; }
  HeadParser<true>& request_parser() { return *parser_; }
  bool keep_alive() const { return keep_alive_; }

  // How a relayed exchange ends: the next request, or the connection's end when `close` is set.
  void ExchangeDone(bool close);
  // The target could not answer: a 502 of the server's own goes to the client instead.
  void AnswerBadGateway();
  // Ends the connection at once (the client sees a cut-off answer, if any).
  void Close();
  // The client's socket leaves the session for a tunnel.
  tcp::socket TakeSocket() { return std::move(socket_); }

 private:
  void ReadHead();
  void ReadMoreHead();
  void ParseHead();
  void Dispatch();
  void RespondNow(Response response);
  void LeaveBody();
  void CopyHead();
  void HandleWithoutBody();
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
  void LingerClose();
  void Linger();
  void KeepBodyBound();
  void TimedOut();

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
  std::string out_;          // the head of the server's own answer being written
  Response response_;        // keeps a response body alive while it is written
  OpenFile file_;
  Request request_;
  Lane lane_ = Lane::Pages;                // the worker lane of the request being handled
  std::shared_ptr<PendingReply> pending_;  // the handler's answer, while it is awaited
  ConnectionSlot slot_;
  // The bound in force: the head's, the idle wait's, or progress through a body or an answer.
  // A relayed request and its tunnel keep no bound of the session's.
  Deadline deadline_;
  bool fresh_ = true;  // no request of this connection has been dispatched yet
  bool idle_ = false;  // waiting for the first byte of a kept-alive connection's next request
  relay::Exchange exchange_{*this};
};

}  // namespace tessivar::http
