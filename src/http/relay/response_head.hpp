#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/head.hpp"
#include "http/relay/portal_cookies.hpp"

namespace tessivar::http::relay {

// What the target's bytes at the front of the relay buffer hold.
enum class HeadVerdict {
  NeedMore,         // no whole head yet
  Malformed,        // a head that does not parse
  Interim,          // 100 Continue, 103 Early Hints...: another head follows
  SwitchProtocols,  // 101: the connection becomes a tunnel
  Final,            // the answer's head; its body (if any) follows
};

// The target's answer as the relay reads it: the head parsed in place (views into the relay
// buffer), then the body's framing, which decides where the answer ends and whether the target's
// connection can serve another request. Body bytes themselves are never copied or re-encoded.
class ResponseHead {
 public:
  // Ready for a new answer. The answer to HEAD has no body, whatever its fields say.
  void Reset(bool head_request);

  // Looks for a whole head at the front of `bytes` and parses it; `length` receives its length
  // (the bytes to consume), `ec` why a head is malformed. After Interim, call again for the next head.
  HeadVerdict Parse(std::string_view bytes, std::size_t& length, error_code& ec);

  const Head& head() const { return head_; }
  int status() const { return head_.status; }

  // Body framing, once a Final head is parsed.
  // How many of `bytes` belong to the body (chunk framing and trailers included), as they came;
  // bytes it leaves are an unfinished piece. A malformed body sets `ec`.
  std::size_t TakeBody(std::string_view bytes, error_code& ec);
  // The whole answer has been seen.
  bool complete() const { return parser_ && parser_->is_done(); }
  // The body lasts until the target closes its connection.
  bool EndsAtClose() const { return parser_->need_eof(); }
  // The target closed the connection: true when that ends a body that lasts until then.
  bool FinishAtClose();
  // The target's connection may carry another request once this answer is complete.
  bool ConnectionReusable() const { return parser_ && parser_->keep_alive() && !parser_->need_eof(); }

  // The head passed on to the client (cleared first): the target's status line and fields without
  // the connection's own ones, a Date when it had none (not on interim answers), Connection:
  // Upgrade for a 101, and the client connection's fate for a final answer. A Set-Cookie for one
  // of the portal's own cookies (see SetPortalCookies) is dropped.
  void WriteClientHead(std::string& out, bool client_close, int client_version, std::string_view date) const;
  // The cookies an environment may not set; the relay's, kept for the life of the exchange.
  void SetPortalCookies(const PortalCookies* portal) { portal_ = portal; }

 private:
  Head head_;
  std::optional<HeadParser<false>> parser_;
  std::size_t scan_ = 0;
  bool head_request_ = false;
  const PortalCookies* portal_ = nullptr;
};

}  // namespace tessivar::http::relay
