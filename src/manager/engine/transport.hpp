#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "support/error.hpp"

namespace tessivar::manager::engine {

// One HTTP/1.1 request as the client sends it.
struct Request {
  std::string method;        // "GET", "POST", "DELETE"
  std::string target;        // path and query, already versioned and escaped
  std::string body;          // JSON or empty
  bool json = false;         // sends Content-Type: application/json
};

struct Response {
  unsigned status = 0;
  std::string body;
  std::string api_version;   // the daemon's Api-Version header, for callers that negotiate
};

// The outcome of one exchange on one connection.
struct Exchange {
  Response response;
  Error err;
  // The connection failed before any byte of an answer arrived (a keep-alive connection the peer
  // had closed, for instance); `written` tells whether the whole request had left.
  bool no_answer = false;
  bool written = false;
};

// One open connection to the daemon. Blocking; used by one thread at a time.
class Connection {
 public:
  virtual ~Connection() = default;
  // Sends the request and reads the whole answer (chunked or not) within `timeout`.
  virtual Exchange RoundTrip(const Request& request, std::chrono::milliseconds timeout) = 0;
  // True when the connection may carry another request: the last answer allowed keep-alive and
  // the peer has not closed its side or sent anything unasked since.
  virtual bool Reusable() = 0;
};

// Opens connections to one daemon address.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<std::unique_ptr<Connection>> Dial() = 0;
  // The address in the form the operator gave it, for error messages.
  virtual const std::string& Address() const = 0;
};

}  // namespace tessivar::manager::engine
