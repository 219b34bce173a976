#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::http {

// The boundary between the HTTP server (connections, parsing, relaying bytes) and the portal's
// application (router, pages, API, relay checks). Nothing here depends on Beast, so the
// application is built and tested without the network layer.

// The address a connection comes from, as 16 bytes: an IPv6 address, or an IPv4 one mapped into
// IPv6 (::ffff:a.b.c.d). All zero when unknown. Fixed size, so keeping one per client costs no
// allocation.
struct ClientAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const ClientAddress&) const = default;
};

// A request's head, seen while its connection waits. Valid only during the call it is given to.
class RequestHead {
 public:
  virtual ~RequestHead() = default;
  virtual std::string_view Method() const = 0;
  // The request target as received: path and query, "/_/7/lab?x=1".
  virtual std::string_view Target() const = 0;
  // The value of the first field with that name (names compare without regard to case), "" if none.
  virtual std::string_view Header(std::string_view name) const = 0;
  // Every field in order, repeated ones included (a request may carry several Cookie fields).
  virtual void ForEachHeader(
      const std::function<void(std::string_view name, std::string_view value)>& visit) const = 0;
  // The address of the connection's peer (the client, or a proxy in front of the portal).
  virtual ClientAddress Client() const { return {}; }
};

struct Field {
  std::string name;
  std::string value;
};

// What Route learnt about a request it hands to a worker, given back unchanged to HandleLater
// beside the request, so that the worker neither parses, routes nor judges it again. The server
// only carries it; what the numbers mean is the application's. Fixed in size, apart from the
// user's name (which the sign-in check made anyway) and a capture that held escapes.
struct Routed {
  int route = -1;  // the application's number for the matched route; -1 for none
  // The route's one captured path segment ("{id}"): where its bytes lie in the target, and, when
  // they held percent escapes, its decoded text (decoded once, on the I/O thread).
  std::uint32_t capture_at = 0;
  std::uint32_t capture_size = 0;
  bool capture_escaped = false;
  std::string capture_decoded;
  // The request starts a sign-in instead of reaching its route's handler.
  bool sign_in = false;
  // The signed-in user, for a route that needs one.
  std::optional<std::string> user;

  // The captured segment's value in `target`, the request's target as Route saw it.
  std::string_view Capture(std::string_view target) const {
    if (capture_escaped) return capture_decoded;
    if (capture_at > target.size() || capture_size > target.size() - capture_at) return {};
    return target.substr(capture_at, capture_size);
  }
};

// A whole request whose body has been read.
struct Request {
  std::string method;
  std::string target;
  std::vector<Field> headers;
  std::string body;
  // The body was longer than the server's body limit: `body` holds only its first part.
  bool body_too_large = false;

  // First field with that name, without regard to case; "" if none.
  std::string_view Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Field> headers;  // in order; Set-Cookie may repeat
  std::string body;
  // When set, the body is this byte range of a file instead of `body` (static files are streamed).
  struct FileBody {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::optional<FileBody> file;
  // Without a Content-Type field the server derives one from the first bytes of the body
  // (text/html or text/plain with UTF-8), as handlers set none of their own.
};

// Which of the worker pool's lanes runs a handled request. Each lane has threads of its own, so
// requests of one kind that wait (a back end's totals, a burst of launches) never take the threads
// pages and sign-ins need.
enum class Lane {
  Pages,    // pages, static files: everything not named below
  Changes,  // launches and deletions
  Metrics,  // the metrics page, which may wait for the back end's totals
  SignIn,   // sign-in starts and the assertion consumer: signatures and XML, costly on the CPU
};
inline constexpr std::size_t kLaneCount = 4;

// How many tasks each lane holds at this moment, waiting or running: what an application looks at
// to refuse work at once instead of queueing it without end.
class LaneLoad {
 public:
  virtual ~LaneLoad() = default;
  virtual std::size_t Holding(Lane lane) const = 0;
};

// What the server does with a request once its head is read.
struct Decision {
  enum class Kind {
    Handle,   // read the body (bounded) and call Application::HandleLater on a worker of `lane`,
              // with `routed`
    Respond,  // answer with `response` at once; the body is not looked at
    Relay,    // relay the whole request, body and protocol upgrade included, to the target
    // The target is not known yet but soon will be (a route being rebuilt): the request is held,
    // off the thread, and Route is asked again for it shortly, more than once if need be; once
    // the server's bound on that wait has passed, `response` is the answer.
    RelayLater,
  };
  Kind kind = Kind::Handle;
  // For Handle: whether the handler is given the request's body. Without it the body is never
  // read for the handler (nor "100 Continue" sent): a short one is dropped after the answer, a
  // long one ends the connection. Routes that take no body, or refuse the request from its head
  // alone, say false.
  bool read_body = true;
  Response response;
  // For Respond, when above zero: the answer goes out only after this pause, while the connection
  // reads nothing else (a tarpit for a client over a cap; one that leaves meanwhile is let go).
  std::chrono::milliseconds respond_after{0};
  // The relay target, "http://" host ":" port. The path and query go out as they came.
  std::string relay_host;
  std::string relay_port;
  // When set, the whole Authorization value the target gets in place of any the client sent: the
  // environment's own secret, which the browser never sees. Shared, so a relayed request copies a
  // pointer, not the text.
  std::shared_ptr<const std::string> relay_authorization;
  // When set, a "name=value" cookie the target gets in the request's Cookie field in place of any
  // cookie of that name the client sent: for targets that take their secret as a cookie. Shared
  // like relay_authorization.
  std::shared_ptr<const std::string> relay_cookie;
  // For Handle: the worker lane that runs it.
  Lane lane = Lane::Pages;
  // For Relay, when set: the environment's use clock (seconds since the epoch), which the relay
  // moves forward to now whenever the client sends through the connection after a protocol
  // upgrade (a WebSocket message). It must outlive every connection it is given to.
  std::atomic<std::int64_t>* relay_activity = nullptr;
  // For Handle: what the worker is handed back with the request.
  Routed routed;
};

// The answer to a request a handler completes later, from any thread. Only the first Send
// counts. The server holds it until the answer is written or the client is gone.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void Send(Response response) = 0;
  // `abandoned` runs once, on a worker thread, if the client goes away before Send (at once when
  // it already has); after Send it never runs. A later call replaces an earlier one.
  virtual void OnAbandoned(std::function<void()> abandoned) = 0;
};

class Application {
 public:
  virtual ~Application() = default;
  // Runs on an I/O thread right after the head is read, for every request. It must not block
  // beyond short lock waits (the relay's ownership and route lookups happen here).
  virtual Decision Route(const RequestHead& head) = 0;
  // Runs on an I/O thread when the relay gives up on a target that refused or reset its
  // connections before answering (after the start-up window for requests it could send again).
  // `request_target` is the relayed request's path and query; host and port are the target's. It
  // must not block: an application that wants to look into it schedules that work elsewhere.
  virtual void RelayTargetUnreachable(std::string_view request_target, std::string_view host,
                                      std::string_view port) {
    (void)request_target;
    (void)host;
    (void)port;
  }
  // What the server calls for a Handle decision, on a worker of the decision's lane, with the
  // decision's `routed`. It may block (back-end calls), but a handler that would
  // wait for something other than its own work (room in a queue) returns instead and sends the
  // answer when it comes, releasing the thread.
  virtual void HandleLater(Request request, Routed routed, std::shared_ptr<Reply> reply) = 0;
  // Called once before serving with the worker lanes' load, which outlives the application's use
  // of it. Without it an application sees no load.
  virtual void WatchLanes(const LaneLoad& load) { (void)load; }
};

}  // namespace tessivar::http
