#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "http/buffer.hpp"
#include "http/relay/response_head.hpp"
#include "http/relay/upstream_pool.hpp"

namespace tessivar::http {
class Session;
}

namespace tessivar::http::relay {

// Where the request is on its way to the target.
enum class RequestSide : std::uint8_t {
  Idle,        // no exchange running
  Connecting,  // resolving the target's name, opening a connection to it, or waiting to try again
  Sending,     // the head and the body streaming to the target
  Sent,        // the whole request is with the target
};

// Where the target's answer is on its way to the client.
enum class ResponseSide : std::uint8_t {
  Idle,          // no exchange running
  AwaitingHead,  // reading the target's head (again after an interim answer)
  Interim,       // passing an interim answer (1xx) on to the client
  Switching,     // passing a 101 on; a Tunnel takes both connections next
  HeadReady,     // the final head is parsed, not yet written to the client
  Streaming,     // the final head is with the client; the body follows as it comes
  Done,          // the whole answer is with the client
};

// One relayed request and its answer, embedded in the Session whose request it relays (never
// allocated per request). Both directions run at once on the session's I/O thread: the request's
// body streams to the target while the answer may already come back. The relay buffer and the
// target connection are taken when the exchange starts and given back when it ends.
//
// Everything the request carries lives in one State, and one step, Restart(), moves it on: a new
// request resets it whole, a try on a fresh connection resets its attempt, and the end of the
// exchange (an answer passed on, a 502, a tunnel, the client gone) resets it whole to idle. Every
// completion handler is made by Guarded(): it keeps the session alive and carries the attempt it
// was started for, so a late completion of an attempt that Restart() has moved past does nothing.
//
// A target that refuses or resets connections before any byte of an answer is usually a server
// still starting. A request that can go out again unchanged (no body, or its whole body already in
// the client's buffer) is then held and tried again on a timer, backing off, until the session's
// start-up window has passed; meanwhile the client's socket is watched, so a client that leaves
// ends the wait at once.
class Exchange {
 public:
  // Where the request goes and what it carries there besides its own head.
  struct Target {
    std::string host;
    std::string port;
    // When not empty, replaces the client's Authorization (used during the call only).
    std::string_view authorization;
    // When not empty, a "name=value" pair that replaces the client's cookies of that name.
    std::string_view cookie;
    // The environment's use clock, stamped by a tunnel this exchange becomes; none when null.
    std::atomic<std::int64_t>* activity = nullptr;
  };

  explicit Exchange(Session& session);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Relays the request whose head the session has just read. The session hears back through
  // Session::ExchangeDone, AnswerBadGateway or Fail, or hands its socket on to a tunnel.
  void Start(Target target);
  // The application cannot name the request's target yet (a route being rebuilt): holds the
  // request on a timer, its client watched, then hands it back through Session::AskRouteAgain.
  // `again` for a request back from such a hold, whose wait goes on from where it began. False,
  // and nothing held, once the listener's relay_route_wait has passed: the session answers itself.
  bool HoldForRoute(bool again);

 private:
  // One try at the target over one connection. `id` grows by one at every Restart().
  struct Attempt {
    std::uint64_t id = 0;
    RequestSide request = RequestSide::Idle;
    ResponseSide response = ResponseSide::Idle;
    bool reused = false;    // the target connection came from the pool
    bool received = false;  // the target sent at least one byte of this answer
  };
  // The relayed request, from Start to its end.
  struct State {
    std::string host;
    std::string port;
    std::atomic<std::int64_t>* activity = nullptr;
    std::size_t body_here = 0;  // body bytes in the client's buffer that leave with the head
    bool has_body = false;      // the request has a body to stream
    bool replayable = false;    // no body, or all of it in the client's buffer: it can go out again
    bool body_kept = false;     // that whole body is still in the client's buffer, for a repeat
    bool idempotent = false;    // the method may be repeated after the target may have seen it
    bool upgrade = false;       // the client asks for a protocol upgrade
    bool head_request = false;  // the answer to HEAD has no body
    bool retried = false;       // went out once more on a fresh connection after a pooled one failed
    bool client_close = false;  // the client connection ends with this answer
    std::chrono::steady_clock::time_point unreachable_since{};  // first refusal of this request
    std::chrono::steady_clock::time_point route_wait_since{};   // first hold for a target not yet known
    std::chrono::milliseconds backoff{};
    Attempt attempt;
  };
  // What follows a Restart(): a new request, another try at this one, or nothing (the exchange ended).
  enum class Next : std::uint8_t { Request, Retry, Idle };

  template <typename Handler>
  auto Guarded(Handler handler);
  void Restart(Next next);

  // The request side.
  void Connect();
  void ConnectTo(std::vector<boost::asio::ip::tcp::endpoint> endpoints, std::size_t index);
  void SendRequest();
  std::size_t ParseRequestBody(bool& bad);
  void OnRequestWritten(std::size_t forwarded);
  void PumpRequestBody();
  void ReleaseKeptBody();

  // Waiting for a target that is not listening yet.
  void TargetUnreachable(const boost::system::error_code& ec, std::string_view what);
  bool MayRetry(const boost::system::error_code& ec) const;
  void HoldForRetry();
  void WatchClient();
  void OnClientReadable(const boost::system::error_code& ec);
  void RetryConnect();
  void AskRouteAgain();
  void ReportUnreachable();
  std::string_view RequestTarget() const;

  // The response side: head parsing, interim answers, switching protocols, body forwarding.
  void ReadResponse();
  void OnResponseRead(const boost::system::error_code& ec, std::size_t n);
  void OnResponseBytes();
  void PassInterim(std::size_t head_length);
  void SwitchProtocols(std::size_t head_length);
  void StartTunnel();
  void ForwardBody();
  void OnBodyWritten(const boost::system::error_code& ec, std::size_t forwarded);
  void ResponseComplete();

  // Endings.
  void Finish();
  void UpstreamFailed(const boost::system::error_code& ec, std::string_view what);
  void BadGateway(std::string_view what, const std::string& detail);
  void Abort(const boost::system::error_code& ec, std::string_view what);
  void CloseUpstream();
  void ReleaseBuffer();
  bool HeadSent() const {
    return state_.attempt.response == ResponseSide::Streaming || state_.attempt.response == ResponseSide::Done;
  }
  std::string TargetURL() const;

  Session& session_;
  State state_;
  std::shared_ptr<Upstream> upstream_;
  ByteBuffer buffer_;  // bytes from the target, from the thread's pool while the exchange runs
  ResponseHead answer_;
  std::string request_head_;  // the head sent to the target
  std::string client_head_;   // the head passed on to the client
  boost::asio::steady_timer hold_;  // the wait before trying an unreachable target again
};

}  // namespace tessivar::http::relay
