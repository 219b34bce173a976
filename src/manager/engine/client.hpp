#pragma once

#include <boost/json/value.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/engine/dialers.hpp"
#include "manager/engine/options.hpp"
#include "support/error.hpp"

namespace tessivar::manager::engine {

// A client of one Docker daemon's Engine API: JSON over HTTP/1.1 with keep-alive.
//
// Calls block the calling thread until the answer is read or the request time runs out, so they
// belong on background tasks and worker threads, never on an I/O thread. The client is safe for
// concurrent calls: each call takes an idle connection from a small pool or opens a new one, and
// gives it back when the answer allowed keep-alive.
class Client {
 public:
  // Picks the transport from options.host ("unix://", "tcp://", "ssh://") and loads the TLS
  // material; opens no connection yet. Fails on an unknown scheme, a malformed address or
  // unreadable certificates.
  static Result<std::unique_ptr<Client>> New(const Options& options);

  Client(std::unique_ptr<Dialer> dialer, const Options& options);

  // One request, its path relative to the version prefix ("/containers/json" goes out as
  // "/v1.49/containers/json"). Any status is a success here; a transport failure is an error.
  Result<Response> Do(std::string_view method, std::string_view path, std::string body = {}, bool json = false);

  // The answer's body. A status of 400 or more becomes the error
  // "error response from daemon (status N): <the daemon's message>".
  Result<std::string> Send(std::string_view method, std::string_view path, std::string body = {},
                           bool json = false);

  // A JSON request and its parsed answer, failing as Send does. An empty answer gives null.
  Result<boost::json::value> Call(std::string_view method, std::string_view path,
                                  const boost::json::value* body = nullptr);

  // The version prefix in use, without "v"; a caller that negotiates may change it.
  std::string APIVersion() const;
  void SetAPIVersion(std::string version);
  // The daemon's address as the operator gave it.
  const std::string& Address() const { return dialer_->Address(); }

 private:
  Result<Response> RoundTrip(const Request& request);
  Error Negotiate();
  std::unique_ptr<Connection> TakeIdle();
  void PutIdle(std::unique_ptr<Connection> connection);

  std::unique_ptr<Dialer> dialer_;
  std::chrono::milliseconds request_timeout_;
  std::size_t max_idle_;
  bool negotiate_;

  mutable std::mutex mu_;  // guards version_, negotiated_ and idle_; never held across I/O
  std::string version_;
  bool negotiated_ = false;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// "1.41" as a comparable number (major * 1000 + minor); nullopt when it is not "N.N".
std::optional<int> VersionNumber(std::string_view text);
// The lower of two API versions; the other one when either does not parse.
std::string LowerVersion(const std::string& ours, const std::string& theirs);

// Percent-encodes one path segment or query value (everything but unreserved characters).
std::string Escape(std::string_view text);

}  // namespace tessivar::manager::engine
