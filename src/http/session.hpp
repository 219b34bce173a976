#pragma once

#include <cstddef>
#include <cstdint>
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
void CallHandleLater(Application& app, Request request, Routed routed, std::shared_ptr<Reply> reply);

// One client connection, pinned to the I/O thread that accepted it. Its requests are served one
// after the other: read a head, decide (serve | relay | refuse), write the answer, and read the
// next head while the client keeps the connection. A relayed request runs in the embedded
// relay::Exchange; after a protocol upgrade the socket moves to a relay::Tunnel and the session
// ends with its last pending handler.
//
// Each asynchronous step is a pair: DoX starts it, OnX takes its completion (made by Then(), which
// keeps the session alive). A step that fails goes to Fail(ec, what), the one failure path: it says
// why at debug level and closes the connection; the orderly ends (the client's last request
// answered) close through Close() as well.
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
  bool keep_alive() const { return turn_.keep_alive; }

  // How a relayed exchange ends: the next request, or the connection's end when `close` is set.
  void ExchangeDone(bool close);
  // The target could not answer: a 502 of the server's own goes to the client instead.
  void AnswerBadGateway();
  // Ends the connection at once because `what` failed (the client sees a cut-off answer, if any).
  void Fail(const error_code& ec, std::string_view what);
  // The request the exchange held for its target (a RelayLater decision) goes back to the
  // application's Route, its head unchanged.
  void AskRouteAgain();
  // The client's socket leaves the session for a tunnel.
  tcp::socket TakeSocket() { return std::move(socket_); }

 private:
  // How the connection waits for a head: its first one is bounded from the connection's start;
  // between requests the idle bound runs until the next head's first byte, then the head bound.
  enum class HeadWait : std::uint8_t { First, Idle, Begun };
  // What follows the answer to the current request.
  enum class After : std::uint8_t {
    NextRequest,  // read the next head
    DiscardBody,  // read and drop the rest of a short body first, then the next head
    Close,        // the server ends the connection (after lingering for what the client still sends)
  };
  // One request's facts about the connection, reset whole when its head is read.
  struct Turn {
    bool keep_alive = true;  // the client wants the connection kept after this answer
    After after = After::NextRequest;
    std::size_t discarded = 0;  // bytes read and dropped: an unwanted body, or what comes while lingering
  };

  template <typename... Args>
  auto Then(void (Session::*on)(Args...));

  void ReadHead();
  void DoReadHead();
  void OnReadHead(const error_code& ec, std::size_t n);
  void ParseHead();
  // `again`: the same request, back from a hold for its target.
  void Dispatch(bool again = false);
  void RespondNow(Response response);
  // Answers after `pause`, watching the client meanwhile (held_answer.hpp).
  void HoldThenRespond(Response response, std::chrono::milliseconds pause);
  void LeaveBody();
  // The head, and what the application's routing learnt, into the request a worker is given.
  void CopyHead(Routed routed);
  void HandleWithoutBody();
  void ReadHandlerBody();
  void OnContinueWritten(const error_code& ec, std::size_t n);
  void DoReadHandlerBody();
  void OnHandlerBodyRead(const error_code& ec, std::size_t n);
  void TakeHandlerBody();
  void RunHandler();
  void StartResponse(Response response);
  void WriteResponse(Response response, OpenFile file);
  void BuildResponseHead(const Response& response, std::uint64_t length, std::string_view sniffed);
  void OnFileHeadWritten(const error_code& ec, std::size_t n);
  void SendFile();
  void OnFileWritable(const error_code& ec);
  void OnResponseWritten(const error_code& ec, std::size_t n);
  void FinishResponse();
  void DoDiscardBody();
  void OnDiscardRead(const error_code& ec, std::size_t n);
  void ParseDiscarded();
  void RespondError(int status, std::string_view text);
  void LingerClose();
  void DoLinger();
  void OnLingerRead(const error_code& ec, std::size_t n);
  void KeepBodyBound();
  void Close();

  IoThread& thread_;
  tcp::socket socket_;
  ByteBuffer in_;
  Head head_;
  std::optional<HeadParser<true>> parser_;
  std::size_t scan_ = 0;
  std::size_t head_length_ = 0;
  Turn turn_;
  HeadWait wait_ = HeadWait::First;
  std::string out_;          // the head of the server's own answer being written
  Response response_;        // keeps a response body alive while it is written
  OpenFile file_;
  Request request_;
  Routed routed_;  // what Route learnt, handed to the worker beside request_
  Lane lane_ = Lane::Pages;                // the worker lane of the request being handled
  std::shared_ptr<PendingReply> pending_;  // the handler's answer, while it is awaited
  ConnectionSlot slot_;
  // The bound in force: the head's, the idle wait's, or progress through a body or an answer.
  // A relayed request and its tunnel keep no bound of the session's.
  Deadline deadline_;
  relay::Exchange exchange_{*this};
};

}  // namespace tessivar::http
